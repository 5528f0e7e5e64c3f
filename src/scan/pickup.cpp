#include "scan/pickup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <vector>

#include "log/log.h"
#include "msgbase/headerpass.h"
#include "msgbase/msgapi.h"
#include "packet/pktmsg.h"
#include "support/textcase.h"

namespace qv {

namespace {

constexpr char kRobotAddressee[] = "areafix";

NetAddr completed(const RawAddr& raw, uint16_t mainZone) {
  NetAddr a = NetAddr::fromRaw(raw);
  // An editor writing a *.MSG netmail without INTL leaves the zone out.
  if (a.iZone == 0) a.iZone = mainZone;
  return a;
}

}  // namespace

RequestPickUp::RequestPickUp(SystemConfig& cfg, WriteSession& session, AreaManager& manager)
    : iCfg(cfg), iSession(session), iManager(manager) {}

const Node* RequestPickUp::requester(const MsgHeader& header, bool msgBase) const {
  // A *.MSG base keeps no scanned bit: Received stands for it there.
  uint32_t done = kAttrScanned | kAttrSent;
  if (msgBase) done |= kAttrReceived;
  if (header.iAttr & done) return nullptr;
  if (!equalsNoCase(std::string_view(header.iTo, strnlen(header.iTo, kToSize)), kRobotAddressee)) return nullptr;
  const uint16_t zone = iCfg.iMainAddress.iZone;
  const Node* link = findNode(iCfg.iLinks, completed(header.iOrig, zone));
  // An empty password is no password.
  if (!link || link->iAreaFixPassword.empty()) return nullptr;
  if (!equalsNoCase(std::string_view(header.iSubject, strnlen(header.iSubject, kSubjectSize)),
                    link->iAreaFixPassword))
    return nullptr;
  // Only what was sent to us is ours to answer.
  if (!iCfg.isSystemAddress(completed(header.iDest, zone))) return nullptr;
  return link;
}

// Once per command for each area, NETMAIL being needed twice.
void RequestPickUp::unavailable(const Area& area, const Status& why) {
  if (!iSaid.insert(&area).second) return;
  if (why.code() == Status::Code::kBusy)
    logMessage(1, "Unable to lock %s", area.iTag.c_str());
  else
    logMessage(0, "Unable to open area %s: %s", area.iTag.c_str(), why.message().c_str());
}

bool RequestPickUp::ready() {
  if (iReadiness != Readiness::kUnknown) return iReadiness == Readiness::kReady;
  iReadiness = Readiness::kNotReady;
  const Area* net = iManager.netmailArea();
  if (!net) {
    logMessage(0, "NETMAIL area not found.");
    return false;
  }
  if (!iManager.canChangeAreas()) {
    logMessage(0, "Areas file '%s' cannot be rewritten, requests wait", iCfg.iAreasCfg.c_str());
    return false;
  }
  // The replies go there: without its lock nothing could be answered.
  if (Status st = iSession.openAndLock(*net); !st) {
    unavailable(*net, st);
    return false;
  }
  iReadiness = Readiness::kReady;
  return true;
}

void RequestPickUp::pickUpRequests(const Area& area) {
  if (area.iKind != AreaKind::NET) return;
  if (Status st = iSession.openAndLock(area); !st) {
    unavailable(area, st);
    return;
  }
  MsgArea& base = *iSession.base(area);
  if (area.iBaseType == BaseType::kMsg)
    walkMsgBase(area, base);
  else
    walkSquish(area, base);
}

void RequestPickUp::walkMsgBase(const Area& area, MsgArea& base) {
  // Our own position: the replies go into the area walked, and become its
  // current message.
  uint32_t n = 1;
  while (n <= base.numMessages()) {
    std::unique_ptr<MsgHandle> h;
    MsgHeader header;
    if (Status st = base.openMessage(MsgOpenMode::kRead, long(n), &h);
        !st || !h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr)) {
      // Gone meanwhile, or damaged: the others are still looked at.
      if (st.code() != Status::Code::kNotFound) unreadable(area, n);
      ++n;
      continue;
    }
    const Node* link = requester(header, true);
    if (!link) {
      ++n;
      continue;
    }
    if (!ready()) {
      ++iTally.iWaiting;
      ++n;
      continue;
    }
    // A request deleted leaves the next one at its number.
    if (!handle(area, base, *h, n, header, *link)) ++n;
  }
}

void RequestPickUp::walkSquish(const Area& area, MsgArea& base) {
  // The requests first, by their unique ids: the replies stored and the
  // requests deleted while answering renumber the base. Only the headers
  // of messages whose index names the robot are read.
  std::vector<uint32_t> requests;
  {
    HeaderPass pass(base, area.iPath, area.iBaseType);
    pass.readAddressedTo(
        kRobotAddressee,
        [&](uint32_t, uint32_t uid, const MsgHeader& header, std::string_view) {
          if (requester(header, false)) requests.push_back(uid);
        },
        [&](uint32_t number, const Status& why) {
          if (why.code() != Status::Code::kNotFound) unreadable(area, number);
        });
  }
  std::sort(requests.begin(), requests.end());
  for (uint32_t uid : requests) {
    const uint32_t n = base.uidToMsgn(uid);
    std::unique_ptr<MsgHandle> h;
    MsgHeader header;
    if (n == 0) continue;
    if (!base.openMessage(MsgOpenMode::kRead, long(n), &h) || !h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr)) {
      unreadable(area, n);
      continue;
    }
    const Node* link = requester(header, false);
    if (!link) continue;
    if (!ready()) {
      ++iTally.iWaiting;
      continue;
    }
    handle(area, base, *h, n, header, *link);
  }
}

void RequestPickUp::unreadable(const Area& area, uint32_t number) {
  logMessage(0, "Unable to read message %u of area %s, skipped", unsigned(number), area.iTag.c_str());
}

bool RequestPickUp::handle(const Area& area, MsgArea& base, MsgHandle& h, uint32_t number, const MsgHeader& header,
                           const Node& link) {
  const uint32_t uid = h.uid();
  PackedMessage request;
  request.iHeader = header;
  if (!readStoredText(h, request, iControl)) {
    logMessage(0, "Unable to read request %u of area %s, it waits for the next run", unsigned(number),
               area.iTag.c_str());
    ++iTally.iWaiting;
    return false;
  }
  h.close();

  if (Status st = iManager.processRequest(link, request); !st) {
    logMessage(0, "Request %u of area %s not answered, it waits for the next run: %s", unsigned(number),
               area.iTag.c_str(), st.message().c_str());
    ++iTally.iWaiting;
    return false;
  }
  // The reply is stored: now the request may go. Found again by its
  // unique id, since a *.MSG base numbers anew.
  if (link.iDeleteRequests) {
    const uint32_t now = base.uidToMsgn(uid);
    if (now != 0 && base.killMessage(now)) {
      ++iTally.iHandled;
      ++iTally.iDeleted;
      return true;
    }
    logMessage(0, "Unable to delete request %u of area %s, marked instead", unsigned(number), area.iTag.c_str());
  }
  if (mark(area, base, uid, number))
    ++iTally.iHandled;
  else
    ++iTally.iWaiting;
  return false;
}

bool RequestPickUp::mark(const Area& area, MsgArea& base, uint32_t uid, uint32_t number) {
  const uint32_t now = base.uidToMsgn(uid);
  std::unique_ptr<MsgHandle> h;
  MsgHeader header;
  bool ok = now != 0 && base.openMessage(MsgOpenMode::kRead, long(now), &h).isOk() &&
            h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr).isOk();
  if (ok) {
    header.iAttr |= kAttrScanned;
    if (area.iBaseType == BaseType::kMsg) header.iAttr |= kAttrReceived;
    ok = h->write(false, &header, nullptr, 0, 0, 0, nullptr);
    ok = h->close() && ok;
  }
  if (!ok)
    logMessage(0, "Unable to mark request %u of area %s as answered: the next run answers it again",
               unsigned(number), area.iTag.c_str());
  return ok;
}

}  // namespace qv
