#include "config/reader.h"

#include <string_view>
#include <vector>

#include "config/arealine.h"
#include "config/configline.h"
#include "config/linkline.h"
#include "config/switches.h"
#include "config/words.h"
#include "log/log.h"
#include "platform/env.h"

namespace qv {

namespace {

enum class Keyword {
  kNone,
  kAddress,
  kAka,
  kInbound,
  kSecInbound,
  kOutbound,
  kInclude,
  kLogLevel,
  kPassword,
  kNode,
  kRoute,
  kAvailList,
  kDefaultPacker,
  kEchoArea,
  kNetArea,
  kLocalArea,
  kBadArea,
  kDupeArea,
  kName,
  kMatch,
  kSquishCache,
  kOutboundCache,
  kAreaCache,
  kArchiver,
  kDos,
  kNewAreaPath,
  kNewAreaMode,
  kMaxArcSize,
  kMaxPktSize,
  kCleanUpFlo,
  kLinkOnTheFly,
  kPacketPause,
  kEchoToss,
  kAreasCfg,
  kWorkDir,
};

struct KeywordEntry {
  const char* text;
  Keyword keyword;
};

const KeywordEntry kKeywords[] = {
    {"Address", Keyword::kAddress},
    {"Aka", Keyword::kAka},
    {"netfile", Keyword::kInbound},
    {"inbound", Keyword::kInbound},
    {"secinbound", Keyword::kSecInbound},
    {"outbound", Keyword::kOutbound},
    {"include", Keyword::kInclude},
    {"compress", Keyword::kInclude},
    {"routing", Keyword::kInclude},
    {"loglevel", Keyword::kLogLevel},
    {"Password", Keyword::kPassword},
    {"Node", Keyword::kNode},
    {"Route", Keyword::kRoute},
    {"AvailList", Keyword::kAvailList},
    {"Defaultpacker", Keyword::kDefaultPacker},
    {"ECHOAREA", Keyword::kEchoArea},
    {"NETAREA", Keyword::kNetArea},
    {"LOCALAREA", Keyword::kLocalArea},
    {"BADAREA", Keyword::kBadArea},
    {"DUPEAREA", Keyword::kDupeArea},
    {"Name", Keyword::kName},
    {"MATCH", Keyword::kMatch},
    {"squishcache", Keyword::kSquishCache},
    {"outboundcache", Keyword::kOutboundCache},
    {"areacache", Keyword::kAreaCache},
    {"ARCHIVER", Keyword::kArchiver},
    {"DOS", Keyword::kDos},
    {"NewAreaPath", Keyword::kNewAreaPath},
    {"NewAreaMode", Keyword::kNewAreaMode},
    {"MaxArcSize", Keyword::kMaxArcSize},
    {"MaxPktSize", Keyword::kMaxPktSize},
    {"CleanUpFlo", Keyword::kCleanUpFlo},
    {"LinkOnTheFly", Keyword::kLinkOnTheFly},
    {"PacketPause", Keyword::kPacketPause},
    {"EchoToss", Keyword::kEchoToss},
    {"AreasCfg", Keyword::kAreasCfg},
    {"WorkDir", Keyword::kWorkDir},
};

Keyword lookupKeyword(std::string_view word) {
  for (const KeywordEntry& e : kKeywords) {
    if (equalsNoCase(word, e.text)) return e.keyword;
  }
  return Keyword::kNone;
}

// Lines as a C library's line reader with a buffer of 31,999 bytes gives
// them: at most 31,998 bytes at a time, so a longer line comes in pieces,
// each counted as a line.
class LineSource {
 public:
  static constexpr size_t kMaxPiece = 31998;

  explicit LineSource(const std::string& data) : iData(data) {}

  // The next piece without its line end; false at the end of the file.
  bool next(std::string_view* piece) {
    if (iPos >= iData.size()) return false;
    size_t limit = iData.size() - iPos < kMaxPiece ? iData.size() : iPos + kMaxPiece;
    size_t nl = iData.find('\n', iPos);
    size_t end;
    if (nl != std::string::npos && nl < limit) {
      end = nl;
      *piece = std::string_view(iData).substr(iPos, end - iPos);
      iPos = nl + 1;
    } else {
      end = limit;
      *piece = std::string_view(iData).substr(iPos, end - iPos);
      iPos = limit;
    }
    ++iLine;
    return true;
  }
  int line() const { return iLine; }

 private:
  const std::string& iData;
  size_t iPos = 0;
  int iLine = 0;
};

// The address references of one file: a partial address on a keyword line
// is completed from the address last given to the same keyword in the file.
struct References {
  NetAddr iAka;  // Address and Aka
  NetAddr iNode;
  NetAddr iPassword;
  NetAddr iRoute;
  NetAddr iAvailList;
};

class ConfigReader {
 public:
  explicit ConfigReader(SystemConfig& cfg) : iCfg(cfg) {}

  bool readFile(const std::string& path) {
    std::string data;
    if (!readWholeFile(path, &data)) return false;
    FileId id;
    bool haveId = Env::get().fileId(path, &id);
    if (haveId) iOpen.push_back(id);
    // Each file starts from 0:0/0.0; the includer's references come back
    // when this returns.
    References refs;
    LineSource src(data);
    std::string_view raw;
    while (src.next(&raw)) readLine(path, haveId ? &id : nullptr, refs, src, raw);
    if (haveId) iOpen.pop_back();
    return true;
  }

 private:
  bool isOpen(const FileId& id) const {
    for (const FileId& open : iOpen) {
      if (open == id) return true;
    }
    return false;
  }

  void readLine(const std::string& path, const FileId* id, References& refs, LineSource& src,
                std::string_view raw) {
    std::string text(raw);
    cleanLine(text);
    std::string_view rest(text);
    std::string word;
    if (!takeWord(rest, &word) || word.empty() || word[0] == ';') return;

    ConfigLine line(iCfg, path, src.line(), raw, text);
    Keyword kw = lookupKeyword(word);
    switch (kw) {
      case Keyword::kNone:
        line.say("%s (Line %d): Unknown Keyword '%s'\n", line.file(), line.line(), word.c_str());
        break;
      case Keyword::kAddress:
      case Keyword::kAka: readOwnAddress(line, kw == Keyword::kAddress, refs.iAka, nextWord(rest)); break;
      case Keyword::kInbound: iCfg.iInbound = nextWord(rest); break;
      case Keyword::kSecInbound: iCfg.iSecInbound = nextWord(rest); break;
      case Keyword::kOutbound: iCfg.iOutbound = trimTrailingSeparators(nextWord(rest)); break;
      case Keyword::kInclude: {
        std::string name = nextWord(rest);
        FileId named;
        if (Env::get().fileId(name, &named) && isOpen(named)) {
          line.say("%s (Line %d): include loop '%s' skipped\n", line.file(), line.line(), name.c_str());
        } else {
          readFile(name);
        }
        break;
      }
      case Keyword::kLogLevel: {
        int level = static_cast<int32_t>(readNumber(nextWord(rest).c_str()));
        iCfg.iLogLevel = level;
        setLogLevel(level);
        break;
      }
      case Keyword::kPassword: readPassword(line, refs.iPassword, rest); break;
      case Keyword::kNode: {
        std::string addrWord = nextWord(rest);
        if (Node* node = linkOf(line, refs.iNode, addrWord)) readLinkLine(line, *node, rest);
        break;
      }
      case Keyword::kRoute: readRoute(line, refs.iRoute, rest); break;
      case Keyword::kAvailList: readAvailList(line, refs.iAvailList, rest); break;
      case Keyword::kDefaultPacker: iCfg.iDefaultPacker = nextWord(rest); break;
      case Keyword::kEchoArea: {
        AreaLineResult read = readAreaLine(line, AreaKind::ECHO, rest);
        if (line.messages() > 0 && id) keepRejected(*id, raw, read);
        break;
      }
      case Keyword::kNetArea: readAreaLine(line, AreaKind::NET, rest); break;
      case Keyword::kLocalArea: readAreaLine(line, AreaKind::LOCAL, rest); break;
      case Keyword::kBadArea: readAreaLine(line, AreaKind::BAD, rest); break;
      case Keyword::kDupeArea: readAreaLine(line, AreaKind::DUPE, rest); break;
      case Keyword::kName: iCfg.iNames.append(std::make_unique<TextItem>(nextWord(rest))); break;
      case Keyword::kMatch: readMatch(line, rest); break;
      case Keyword::kSquishCache: iCfg.iSquishCache = 1; break;
      case Keyword::kOutboundCache: iCfg.iOutboundCache = 1; break;
      case Keyword::kAreaCache: iCfg.iAreaCache = 1; break;
      case Keyword::kArchiver: readArchiver(nextWord(rest), src); break;
      case Keyword::kDos: break;
      case Keyword::kNewAreaPath: iCfg.iNewAreaPath = nextWord(rest); break;
      case Keyword::kNewAreaMode: {
        std::string mode = nextWord(rest);
        switch (lookupSwitch(mode, false)) {
          case Switch::kHpfs: iCfg.iNewAreaMode = NewAreaMode::Hpfs; break;
          case Switch::kFat: iCfg.iNewAreaMode = NewAreaMode::Fat; break;
          case Switch::kChksum: iCfg.iNewAreaMode = NewAreaMode::Chksum; break;
          default:
            line.say("%s (Line %d): Invalid NewAreaMode '%s' - using 'FAT'\n", line.file(), line.line(),
                     mode.c_str());
            break;
        }
        break;
      }
      case Keyword::kMaxArcSize: iCfg.iMaxArcSize = static_cast<int32_t>(readNumber(nextWord(rest).c_str())); break;
      case Keyword::kMaxPktSize: iCfg.iMaxPktSize = static_cast<int32_t>(readNumber(nextWord(rest).c_str())); break;
      case Keyword::kCleanUpFlo: iCfg.iCleanUpFlo = 1; break;
      case Keyword::kLinkOnTheFly: iCfg.iLinkOnTheFly = 1; break;
      case Keyword::kPacketPause: {
        // A wait longer than a second per packet is a typing error.
        std::string ms = nextWord(rest);
        int32_t value = static_cast<int32_t>(readNumber(ms.c_str()));
        if (value >= 0 && value <= 1000)
          iCfg.iPacketPause = static_cast<uint32_t>(value);
        else
          line.say("%s (Line %d): Invalid PacketPause '%s' - using %u\n", line.file(), line.line(), ms.c_str(),
                   iCfg.iPacketPause);
        break;
      }
      case Keyword::kEchoToss: iCfg.iEchoToss = nextWord(rest); break;
      case Keyword::kAreasCfg: iCfg.iAreasCfg = nextWord(rest); break;
      case Keyword::kWorkDir: iCfg.iWorkDir = nextWord(rest); break;
    }
  }

  // Kept for the rewritten areas file, so that nothing of the line is lost.
  void keepRejected(const FileId& id, std::string_view raw, AreaLineResult& read) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    RejectedAreaLine rejected;
    rejected.iFile = id;
    rejected.iText = std::string(raw);
    if (read.iArea) {
      rejected.iDefinesArea = true;
      rejected.iTag = read.iArea->iTag;
      rejected.iRefusedWords = std::move(read.iRefusedWords);
    }
    iCfg.iRejectedAreaLines.push_back(std::move(rejected));
  }

  void readOwnAddress(ConfigLine& line, bool main, NetAddr& ref, const std::string& word) {
    if (!ref.parse(word) || !ref.isValid()) {
      line.say("%s (Line %d): Invalid aka\n", line.file(), line.line());
      return;
    }
    if (main) iCfg.iMainAddress = ref;
    iCfg.iAkas.insert(std::make_unique<NetAddr>(ref));
  }

  // The link named by word, found or created; null (with the message) when
  // the word is not a valid address.
  Node* linkOf(ConfigLine& line, NetAddr& ref, const std::string& word) {
    if (!ref.parse(word) || !ref.isValid()) {
      line.say("%s (Line %d): Invalid address '%s' \n", line.file(), line.line(), word.c_str());
      return nullptr;
    }
    return &findOrCreateNode(iCfg.iLinks, ref);
  }

  void readPassword(ConfigLine& line, NetAddr& ref, std::string_view rest) {
    std::string addrWord = nextWord(rest);
    std::string password = nextWord(rest);
    if (!ref.parse(addrWord) || !ref.isValid()) {
      line.say("%s (Line %d): Invalid address '%s' \n", line.file(), line.line(), addrWord.c_str());
      return;
    }
    bool created = false;
    Node& node = findOrCreateNode(iCfg.iLinks, ref, &created);
    if (created) {
      node.setPacketPassword(password);
      node.setAreaFixPassword(password);
      return;
    }
    if (!node.iPacketPassword.empty()) {
      line.say("%s (Line %d): check passwords for node %s\n", line.file(), line.line(),
               node.iAddress.toString().c_str());
    }
    if (node.iAreaFixPassword.empty()) node.setAreaFixPassword(password);
    node.setPacketPassword(password);
  }

  void readRoute(ConfigLine& line, NetAddr& ref, std::string_view rest) {
    std::string flavourWord = nextWord(rest);
    Node* node = linkOf(line, ref, nextWord(rest));
    if (!node) return;
    if (!flavourWord.empty()) {
      char flavour = upperAscii(flavourWord[0]);
      node->iRouteFlavour = flavour == 'N' ? 'F' : flavour;
    }
    // Each pattern is completed from the one before it on the line.
    NetAddr pattern;
    std::string word;
    while (takeWord(rest, &word)) {
      if (pattern.parse(word)) {
        node->iRouteEntries.insert(std::make_unique<NetAddr>(pattern));
      } else {
        line.say("%s (Line %d): Invalid route-entry: '%s'\n", line.file(), line.line(), word.c_str());
      }
    }
  }

  void readAvailList(ConfigLine& line, NetAddr& ref, std::string_view rest) {
    std::string addrWord = nextWord(rest);
    std::string file = nextWord(rest);
    if (!ref.parse(addrWord) || !ref.isValid()) {
      line.say("%s (Line %d): Invalid address '%s' \n", line.file(), line.line(), addrWord.c_str());
      return;
    }
    if (file.size() > Node::kMaxAvailList) {
      line.say("%s (Line %d): path too long\n", line.file(), line.line());
      return;
    }
    findOrCreateNode(iCfg.iLinks, ref).setAvailList(file);
  }

  void readMatch(ConfigLine& line, std::string_view rest) {
    std::string akaWord = nextWord(rest);
    NetAddr aka;
    if (!aka.parse(akaWord) || !aka.isValid()) {
      line.say("%s (Line %d): Invalid aka '%s'\n", line.file(), line.line(), akaWord.c_str());
      return;
    }
    if (!iCfg.isSystemAddress(aka)) {
      line.say("%s (Line %d): Not a system address '%s'\n", line.file(), line.line(), akaWord.c_str());
      return;
    }
    auto rule = std::make_unique<MatchRule>(aka);
    std::string word;
    while (takeWord(rest, &word)) {
      NetAddr pattern;  // every pattern stands alone
      if (pattern.parse(word)) {
        rule->addPattern(pattern);
      } else {
        line.say("%s (Line %d): Invalid match '%s'\n", line.file(), line.line(), word.c_str());
      }
    }
    iCfg.iMatches.append(std::move(rule));
  }

  // The lines after ARCHIVER, up to and including End (or the end of file).
  void readArchiver(const std::string& name, LineSource& src) {
    auto def = std::make_unique<ArchiverDef>(name);
    std::string_view raw;
    while (src.next(&raw)) {
      std::string text(raw);
      cleanLine(text);
      // Inside a block a comment may follow the line's contents.
      size_t semi = text.find(';');
      if (semi != std::string::npos) text.resize(semi);
      std::string_view rest(text);
      std::string word;
      if (!takeWord(rest, &word)) continue;
      if (equalsNoCase(word, "OS2")) word = nextWord(rest);
      if (equalsNoCase(word, "DOS")) continue;
      if (equalsNoCase(word, "End")) break;
      if (equalsNoCase(word, "ADD")) {
        def->iAdd = std::string(rest);
      } else if (equalsNoCase(word, "EXTRACT")) {
        def->iExtract = std::string(rest);
      } else if (equalsNoCase(word, "VIEW")) {
        def->iView = std::string(rest);
      } else if (equalsNoCase(word, "Extension")) {
        def->iExtension = nextWord(rest);
      } else if (equalsNoCase(word, "IDENT")) {
        readIdent(*def, nextWord(rest));
      } else {
        consolePrintf("Unknown Keyword '%s'\n", word.c_str());
      }
    }
    // The first definition of a name stays.
    iCfg.iArchivers.insert(std::move(def));
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // offset,hexdigits; a word without a comma sets nothing.
  static void readIdent(ArchiverDef& def, const std::string& word) {
    size_t comma = word.find(',');
    if (comma == std::string::npos) return;
    def.iIdentOffset = static_cast<int32_t>(readNumber(word.substr(0, comma).c_str()));
    std::string hex = word.substr(comma + 1);
    size_t length = hex.size() / 2;
    if (length > ArchiverDef::kMaxIdent) length = ArchiverDef::kMaxIdent;
    def.iIdentLength = static_cast<int32_t>(length);
    for (size_t i = 0; i < ArchiverDef::kMaxIdent; ++i) def.iIdent[i] = 0;
    for (size_t i = 0; i < length; ++i) {
      // A pair reads as far as its hex digits go, like a scan of "%2x".
      int value = 0;
      for (size_t k = 0; k < 2; ++k) {
        int d = hexDigit(hex[2 * i + k]);
        if (d < 0) break;
        value = value * 16 + d;
      }
      def.iIdent[i] = static_cast<uint8_t>(value);
    }
  }

  SystemConfig& iCfg;
  std::vector<FileId> iOpen;  // the files being read, outermost first
};

}  // namespace

bool readConfigFile(SystemConfig& cfg, const std::string& path) {
  ConfigReader reader(cfg);
  return reader.readFile(path);
}

std::string mainConfigPath() {
  std::string value;
  if (Env::get().getEnv("QUORVEL", &value)) return value;
  return "QUORVEL.CFG";
}

bool loadConfiguration(SystemConfig& cfg) {
  bool mainRead = readConfigFile(cfg, mainConfigPath());
  cfg.iAreasFileRewritable = mainRead && cfg.iMainAddress.isValid();
  readConfigFile(cfg, cfg.iAreasCfg);
  return cfg.iAreasFileRewritable;
}

}  // namespace qv
