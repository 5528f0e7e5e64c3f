// The one settings record of a run: filled by the configuration reader
// before the log opens, read by everything after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addr/match.h"
#include "addr/netaddr.h"
#include "config/archiver.h"
#include "config/areas.h"
#include "config/nodes.h"
#include "platform/env.h"
#include "support/list.h"

namespace qv {

// One entry of a list of texts (the Name lines).
class TextItem : public IdObject {
 public:
  explicit TextItem(const std::string& text) : iText(text) {}
  // A list never compares its elements; by text all the same.
  bool isEqual(const IdObject& obj) const override;
  bool isGreater(const IdObject& obj) const override;
  std::string iText;
};
using TextList = TypedList<TextItem>;
using TextListIterator = TypedListIterator<TextItem>;

// An ECHOAREA line of a configuration file on which the reader refused
// something (it printed a message for it), with the file it stood in. The
// rewritten areas file puts the refused words of such a line back into the
// line of the area it still defined, and keeps a line that defined no area
// unchanged after the areas it writes.
struct RejectedAreaLine {
  FileId iFile;
  std::string iText;          // the line as it stood, without its line end
  bool iDefinesArea = false;  // its area went into the echo-area list
  std::string iTag;           // that area's tag
  std::string iRefusedWords;  // as AreaLineResult kept them
};

// How the tag of a new area becomes its file name (NewAreaMode).
enum class NewAreaMode : uint8_t { kFat = 0, kChksum = 1, kHpfs = 2 };

// The most messages DupeHistory may name.
constexpr uint32_t kDupeHistoryLimit = 10000000;

struct SystemConfig {
  SystemConfig() = default;
  SystemConfig(const SystemConfig&) = delete;
  SystemConfig& operator=(const SystemConfig&) = delete;

  // An exact member of the AKA list.
  bool isSystemAddress(const NetAddr& addr) const { return iAkas.find(addr) != nullptr; }

  NetAddr iMainAddress;  // 0:0/0.0 until an Address line (the last one wins)
  NetAddrTree iAkas;     // every Address and Aka, ascending
  ArchiverList iArchivers;
  MatchList iMatches;  // in the order of the MATCH lines
  TextList iNames;
  std::unique_ptr<Area> iBadArea;
  std::unique_ptr<Area> iDupeArea;
  AreaList iEchoAreas;
  AreaList iLocalAreas;
  AreaList iNetAreas;
  NodeList iLinks;
  uint32_t iSquishCache = 0;
  uint32_t iOutboundCache = 0;
  uint32_t iAreaCache = 0;
  std::string iNewAreaPath;
  NewAreaMode iNewAreaMode = NewAreaMode::kFat;
  // Directories that were never set are nullopt (a set one may be empty).
  std::optional<std::string> iInbound;
  std::optional<std::string> iSecInbound;
  // Kept without trailing separators, so that every name in and beside the
  // outbound ("outb.sq" included) is built from the same text.
  std::optional<std::string> iOutbound;
  std::string iAreasCfg = "areas.cfg";
  std::optional<std::string> iDefaultPacker;
  std::optional<std::string> iEchoToss;
  int32_t iMaxPktSize = 0;
  int32_t iMaxArcSize = 0;
  uint8_t iCleanUpFlo = 0;
  uint8_t iLinkOnTheFly = 0;
  // Milliseconds to wait before each inbound packet (PacketPause).
  uint32_t iPacketPause = 10;
  // Minutes after which a busy flag is stale whatever process it names
  // (BusyFlagLimit); 0: never, only a flag of a process that is gone is.
  uint32_t iBusyFlagLimit = 120;
  // How many echomail messages the duplicate check remembers
  // (DupeHistory); 0: no check, as without the keyword.
  uint32_t iDupeHistory = 0;
  std::optional<std::string> iWorkDir;
  // Where the run keeps its small state files: the directory of the run
  // lock (may be empty: the current one). None kept while unset.
  std::optional<std::string> iStateDir;

  // What the reader saw beyond the settings themselves.
  int iLogLevel = -1;  // the last loglevel line; -1: none (also applied at once)
  // The main file was read and gave a valid main address: only then may the
  // areas file be rewritten at the end of the run.
  bool iAreasFileRewritable = false;
  // Why the areas file must not be rewritten in this run (the level-0 line
  // that says so), empty when nothing of it could be lost.
  std::string iNoRewriteReason;
  std::vector<RejectedAreaLine> iRejectedAreaLines;
};

}  // namespace qv
