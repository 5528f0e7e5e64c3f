#include "config/reader.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "config/arealine.h"
#include "config/configline.h"
#include "config/linesource.h"
#include "config/linkline.h"
#include "config/switches.h"
#include "config/words.h"
#include "log/log.h"
#include "platform/env.h"
#include "support/hexdigits.h"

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
  kBusyFlagLimit,
  kDupeHistory,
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
    {"BusyFlagLimit", Keyword::kBusyFlagLimit},
    {"DupeHistory", Keyword::kDupeHistory},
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

// The address references of one file: a partial address on a keyword line
// is completed from the address last given to the same keyword in the file.
struct References {
  NetAddr iAka;  // Address and Aka
  NetAddr iNode;
  NetAddr iPassword;
  NetAddr iRoute;
  NetAddr iAvailList;
};

// How far a configuration file could be read.
enum class FileRead {
  kRead,        // to its end
  kAbsent,      // there is no such file
  kNotRegular,  // a directory, FIFO, device or socket: never opened for reading
  kUnreadable,  // it is there but could not be opened or read to its end
};

class ConfigReader {
 public:
  // Includes nest at most this deep below the file the run starts from.
  static constexpr int kMaxIncludeDepth = 64;
  // What the rewrite carries over from the areas file is held in memory up
  // to this much.
  static constexpr size_t kMaxKeptText = 16 << 20;

  explicit ConfigReader(SystemConfig& cfg) : iCfg(cfg) {}

  FileRead readFile(const std::string& path, int* error = nullptr) {
    int openError = 0;
    std::unique_ptr<File> file = Env::get().open(path, OpenMode::kRead, &openError, OpenRule::kRegular);
    if (!file) {
      if (error) *error = openError;
      if (openError == ENOENT) return FileRead::kAbsent;
      if (openError == kNotRegularFile || openError == EISDIR) return FileRead::kNotRegular;
      return FileRead::kUnreadable;
    }
    FileId id;
    bool haveId = Env::get().fileId(path, &id);
    if (haveId) {
      iOpen.push_back(id);
      iSeen.push_back(id);
    }
    // Each file starts from 0:0/0.0; the includer's references come back
    // when this returns.
    References refs;
    LineSource src(std::move(file));
    std::string raw;
    LineSource::Next next;
    ++iDepth;
    size_t includer = iCurrentFile;
    iFileNames.push_back(path);
    iCurrentFile = iFileNames.size() - 1;
    while ((next = src.next(&raw)) != LineSource::Next::kEnd && next != LineSource::Next::kError) {
      if (next == LineSource::Next::kTooLong) {
        tooLong(path, src.line());
        continue;
      }
      readLine(path, haveId ? &id : nullptr, refs, src, raw);
    }
    --iDepth;
    iCurrentFile = includer;
    if (haveId) iOpen.pop_back();
    iLastSawNul = src.sawNul();
    iLastUtf16 = src.utf16();
    if (next == LineSource::Next::kError) {
      if (error) *error = src.error();
      return FileRead::kUnreadable;
    }
    return FileRead::kRead;
  }

  // The areas file, after the main file: what it holds decides whether the
  // rewrite at the end of the run may replace it.
  void readAreasFile(const std::string& path) {
    FileId id;
    if (Env::get().fileId(path, &id)) {
      if (wasRead(id)) {
        // Read once already, as the main file or an include: not read
        // again, and never replaced by area lines.
        blockRewrite("Areas file '" + path + "' is also read as configuration, not rewritten");
        return;
      }
      iAreasFile = id;
    }
    iAreasPhase = true;
    int error = 0;
    switch (readFile(path, &error)) {
      case FileRead::kRead:
        if (iLastSawNul || iLastUtf16) blockRewrite("Areas file '" + path + "' is not a text file, not rewritten");
        break;
      case FileRead::kAbsent: break;
      case FileRead::kNotRegular:
        blockRewrite("Areas file '" + path + "' is not a regular file, not rewritten");
        break;
      case FileRead::kUnreadable:
        blockRewrite("Unable to read areas file '" + path + "': " + errorText(error));
        break;
    }
  }

  // Once everything is read, with the areas file's final name.
  void finish() {
    if (!iFirstLongLine.empty()) blockRewrite(iFirstLongLine + ", areas file '" + iCfg.iAreasCfg + "' not rewritten");
  }

 private:
  bool isOpen(const FileId& id) const {
    for (const FileId& open : iOpen) {
      if (open == id) return true;
    }
    return false;
  }
  bool wasRead(const FileId& id) const {
    for (const FileId& seen : iSeen) {
      if (seen == id) return true;
    }
    return false;
  }

  // The first reason found stands.
  void blockRewrite(const std::string& reason) {
    if (iCfg.iNoRewriteReason.empty()) iCfg.iNoRewriteReason = reason;
  }

  // A line that is too long is refused whole: whatever it was, the areas
  // file could lose it, so that file is not rewritten in this run either.
  void tooLong(const std::string& path, int line) {
    consolePrintf("%s (Line %d): line too long\n", path.c_str(), line);
    if (iFirstLongLine.empty()) iFirstLongLine = "Line " + std::to_string(line) + " of '" + path + "' is too long";
  }


  void readLine(const std::string& path, const FileId* id, References& refs, LineSource& src,
                const std::string& raw) {
    std::string text(raw);
    cleanLine(text);
    std::string_view rest(text);
    std::string word;
    if (!takeWord(rest, &word) || word.empty() || word[0] == ';') return;

    ConfigLine line(iCfg, path, src.line(), raw, text);
    Keyword kw = lookupKeyword(word);
    bool ofAreasFile = id && iAreasFile && *id == *iAreasFile;
    size_t areasBefore = areaCount();
    AreaLineResult echo;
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
        } else if (iDepth > kMaxIncludeDepth) {
          line.say("%s (Line %d): include nested too deep, '%s' skipped\n", line.file(), line.line(), name.c_str());
        } else if (readFile(name) == FileRead::kNotRegular) {
          line.say("%s (Line %d): '%s' is not a regular file, skipped\n", line.file(), line.line(), name.c_str());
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
      case Keyword::kEchoArea: echo = readEchoArea(line, ofAreasFile, rest); break;
      case Keyword::kNetArea: readAreaLine(line, AreaKind::NET, rest); break;
      case Keyword::kLocalArea: readAreaLine(line, AreaKind::LOCAL, rest); break;
      case Keyword::kBadArea: readAreaLine(line, AreaKind::BAD, rest); break;
      case Keyword::kDupeArea: readAreaLine(line, AreaKind::DUPE, rest); break;
      case Keyword::kName: iCfg.iNames.append(std::make_unique<TextItem>(nextWord(rest))); break;
      case Keyword::kMatch: readMatch(line, rest); break;
      case Keyword::kSquishCache: iCfg.iSquishCache = 1; break;
      case Keyword::kOutboundCache: iCfg.iOutboundCache = 1; break;
      case Keyword::kAreaCache: iCfg.iAreaCache = 1; break;
      case Keyword::kArchiver: readArchiver(path, nextWord(rest), src); break;
      case Keyword::kDos: break;
      case Keyword::kNewAreaPath: iCfg.iNewAreaPath = nextWord(rest); break;
      case Keyword::kNewAreaMode: {
        std::string mode = nextWord(rest);
        switch (lookupSwitch(mode, false)) {
          case Switch::kHpfs: iCfg.iNewAreaMode = NewAreaMode::kHpfs; break;
          case Switch::kFat: iCfg.iNewAreaMode = NewAreaMode::kFat; break;
          case Switch::kChksum: iCfg.iNewAreaMode = NewAreaMode::kChksum; break;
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
      case Keyword::kBusyFlagLimit: {
        // Minutes, digits only: a word read as 0 would turn the limit off.
        // A year is more than any session lasts.
        std::string minutes = nextWord(rest);
        const bool digits = !minutes.empty() && minutes.size() <= 6 &&
                            minutes.find_first_not_of("0123456789") == std::string::npos;
        const uint32_t value = digits ? readNumber(minutes.c_str()) : 0;
        if (digits && value <= 525600)
          iCfg.iBusyFlagLimit = static_cast<uint32_t>(value);
        else
          line.say("%s (Line %d): Invalid BusyFlagLimit '%s' - using %u\n", line.file(), line.line(), minutes.c_str(),
                   iCfg.iBusyFlagLimit);
        break;
      }
      case Keyword::kDupeHistory: {
        // Digits only: a word read as 0 would turn the check off.
        std::string count = nextWord(rest);
        const bool digits = !count.empty() && count.size() <= 8 &&
                            count.find_first_not_of("0123456789") == std::string::npos;
        const uint32_t value = digits ? readNumber(count.c_str()) : 0;
        if (digits && value <= kDupeHistoryLimit)
          iCfg.iDupeHistory = value;
        else
          line.say("%s (Line %d): Invalid DupeHistory '%s' - using %u\n", line.file(), line.line(), count.c_str(),
                   iCfg.iDupeHistory);
        break;
      }
      case Keyword::kEchoToss: iCfg.iEchoToss = nextWord(rest); break;
      case Keyword::kAreasCfg: iCfg.iAreasCfg = nextWord(rest); break;
      case Keyword::kWorkDir: iCfg.iWorkDir = nextWord(rest); break;
    }
    // A line of the areas file that was refused and defines no area is
    // carried over, as it stood, by the rewrite, so nothing the sysop wrote
    // is lost; an echo area's line keeps the words it refused. Any other
    // line that defines an area (NETAREA and the rest) is not written.
    if (!ofAreasFile || line.messages() == 0) return;
    if (kw == Keyword::kEchoArea) {
      keep(*id, raw, &echo);
    } else if (areaCount() == areasBefore) {
      keep(*id, raw, nullptr);
    }
  }

  size_t areaCount() const {
    return iCfg.iEchoAreas.count() + iCfg.iNetAreas.count() + iCfg.iLocalAreas.count() + (iCfg.iBadArea ? 1 : 0) +
           (iCfg.iDupeArea ? 1 : 0);
  }

  // Kept for the rewritten areas file, so that nothing of the line is lost:
  // whole, or with the area it defined and the words it refused.
  void keep(const FileId& id, const std::string& raw, AreaLineResult* read) {
    if (iKeptText > kMaxKeptText) return;
    iKeptText += raw.size() + 1;
    if (iKeptText > kMaxKeptText) {
      // Beyond this the areas file is left as it is rather than held whole.
      blockRewrite("Lines kept from areas file '" + iCfg.iAreasCfg + "' pass 16 MB, not rewritten");
      iCfg.iRejectedAreaLines.clear();
      iCfg.iRejectedAreaLines.shrink_to_fit();
      return;
    }
    RejectedAreaLine rejected;
    rejected.iFile = id;
    rejected.iText = raw;
    if (read && read->iArea) {
      rejected.iDefinesArea = true;
      rejected.iTag = read->iArea->iTag;
      rejected.iRefusedWords = std::move(read->iRefusedWords);
    }
    iCfg.iRejectedAreaLines.push_back(std::move(rejected));
  }

  // Where an echo area of the main file (or its includes) was defined.
  struct MainOrigin {
    const Area* iArea = nullptr;
    size_t iFile = 0;  // in iFileNames
    int iLine = 0;
    bool iTakenOver = false;  // by the areas file's line: the area is gone
  };

  // An ECHOAREA line. A tag defined twice in one place is a mistake; a tag
  // that the main file defines and the areas file as well is the areas
  // file's: the rewrite copied it there, and the area manager changes it
  // only there. The result's area is the one the line defines, if any.
  AreaLineResult readEchoArea(ConfigLine& line, bool ofAreasFile, std::string_view rest) {
    AreaLineResult read = readAreaLine(line, AreaKind::ECHO, rest);
    if (read.iArea) {
      if (!iAreasPhase) iMainOrigins.push_back(MainOrigin{read.iArea, iCurrentFile, line.line()});
      return read;
    }
    if (!read.iTaken) return read;  // refused whole
    Area* existing = iCfg.iEchoAreas.find(*read.iTaken);
    MainOrigin* origin = ofAreasFile ? mainOrigin(existing) : nullptr;
    if (!origin) {
      std::string_view peek = rest;
      line.say("%s (Line %d): Duplicate area '%s'\n", line.file(), line.line(), nextWord(peek).c_str());
      read.iTaken.reset();
      return read;
    }
    std::unique_ptr<Area> displaced = iCfg.iEchoAreas.detach(*existing);
    consolePrintf("%s (Line %d): Area '%s' is kept in the areas file, this line is not used\n",
                  iFileNames[origin->iFile].c_str(), origin->iLine, displaced->iTag.c_str());
    origin->iTakenOver = true;
    read.iArea = read.iTaken.get();
    iCfg.iEchoAreas.insert(std::move(read.iTaken));
    return read;
  }

  // Where the main file defined an area that is still its own; null for an
  // area of the areas file.
  MainOrigin* mainOrigin(const Area* area) {
    if (!iMainOriginsSorted) {
      std::sort(iMainOrigins.begin(), iMainOrigins.end(), [](const MainOrigin& a, const MainOrigin& b) {
        return std::less<const Area*>()(a.iArea, b.iArea);
      });
      iMainOriginsSorted = true;
    }
    auto it = std::lower_bound(iMainOrigins.begin(), iMainOrigins.end(), area, [](const MainOrigin& o, const Area* a) {
      return std::less<const Area*>()(o.iArea, a);
    });
    // An address may come back for a new area once the old one is gone.
    for (; it != iMainOrigins.end() && it->iArea == area; ++it) {
      if (!it->iTakenOver) return &*it;
    }
    return nullptr;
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
  void readArchiver(const std::string& path, const std::string& name, LineSource& src) {
    auto def = std::make_unique<ArchiverDef>(name);
    std::string text;
    LineSource::Next next;
    while ((next = src.next(&text)) != LineSource::Next::kEnd && next != LineSource::Next::kError) {
      if (next == LineSource::Next::kTooLong) {
        tooLong(path, src.line());
        continue;
      }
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
      def.iIdent[i] = static_cast<uint8_t>(leadingHex(std::string_view(hex).substr(2 * i, 2), 2));
    }
  }

  SystemConfig& iCfg;
  bool iAreasPhase = false;           // the areas file is being read
  std::optional<FileId> iAreasFile;  // once its reading has begun
  // Filled while the main file is read, looked up (sorted) while the areas
  // file is read.
  std::vector<MainOrigin> iMainOrigins;
  bool iMainOriginsSorted = false;
  std::vector<std::string> iFileNames;              // of every file read, in order
  size_t iCurrentFile = 0;                          // the one being read
  size_t iKeptText = 0;
  std::string iFirstLongLine;  // where the first line too long stood
  std::vector<FileId> iOpen;  // the files being read, outermost first
  std::vector<FileId> iSeen;  // every file read so far
  int iDepth = 0;             // how many files are being read
  bool iLastSawNul = false;   // what the last file read to its end held
  bool iLastUtf16 = false;
};

}  // namespace

bool readConfigFile(SystemConfig& cfg, const std::string& path) {
  ConfigReader reader(cfg);
  return reader.readFile(path) == FileRead::kRead;
}

std::string mainConfigPath() {
  std::string value;
  if (Env::get().getEnv("QUORVEL", &value)) return value;
  return "QUORVEL.CFG";
}

bool loadConfiguration(SystemConfig& cfg) { return loadConfiguration(cfg, mainConfigPath()); }

bool loadConfiguration(SystemConfig& cfg, const std::string& main) {
  ConfigReader reader(cfg);
  FileRead mainRead = reader.readFile(main);
  // A main file that cannot be opened is skipped without a word; one that is
  // no file at all is worth a line.
  if (mainRead == FileRead::kNotRegular) consolePrintf("'%s' is not a regular file, skipped\n", main.c_str());
  cfg.iAreasFileRewritable = mainRead == FileRead::kRead && cfg.iMainAddress.isValid();
  // The file rewritten at the end is the file read here, whatever an
  // AreasCfg line inside it says.
  std::string areas = cfg.iAreasCfg;
  reader.readAreasFile(areas);
  cfg.iAreasCfg = areas;
  reader.finish();
  // An area read before any Address line has no own address; it takes the
  // main address, rather than send as 0:0/0 and be written with a -p that
  // the next run refuses.
  if (cfg.iMainAddress.isValid()) {
    auto mend = [&cfg](Area& area) {
      if (!area.iAka.isValid()) area.iAka = cfg.iMainAddress;
    };
    for (AreaList* list : {&cfg.iEchoAreas, &cfg.iNetAreas, &cfg.iLocalAreas}) {
      for (AreaListIterator it(*list); it.valid(); it.next()) mend(*it.current());
    }
    if (cfg.iBadArea) mend(*cfg.iBadArea);
    if (cfg.iDupeArea) mend(*cfg.iDupeArea);
  }
  return cfg.iAreasFileRewritable;
}

}  // namespace qv
