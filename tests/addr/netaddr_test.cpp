/*
 * Checks how a network address is read from text, written back, copied, ordered and kept in a
 * sorted set. Most parse tests pass a table to runCases, which reads each text against a reference
 * address in up to three ways and compares the whole address even when the text is refused. The
 * printing tests feed their output back to the parser, so the two directions hold each other to
 * the same rules. A reference matters throughout, because parts missing from a text are taken from
 * the address being parsed into. The last tests cover the ownership rules of the set and the fatal
 * check against comparing different kinds of object.
 */
#include "addr/netaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>

namespace qv {

// Stands outside the unnamed namespace because gtest finds it by argument-dependent lookup in the
// namespace of NetAddr. It writes the four raw numbers, so a failure shows a wildcard as 65535 and
// a point of 0, which toString would print as a star or leave out.
void PrintTo(const NetAddr& a, std::ostream* os) {
  *os << a.iZone << ':' << a.iNet << '/' << a.iNode << '.' << a.iPoint;
}

namespace {

// Equal to 65535, the highest value a part can hold, which is why a written 65535 and a star give
// the same address.
constexpr uint16_t W = NetAddr::kWildcard;

// The wanted address counts for refused texts too, since a failed parse may already have changed
// some parts.
struct ParseCase {
  const char* text;
  bool accepted;
  NetAddr want;  // after the parse against the case's reference, accepted or not
};

// Each case is read twice: as a NUL-terminated text and as the first
// characters of a longer line, which the reader must not look past.
void runCases(const NetAddr& ref, std::initializer_list<ParseCase> cases) {
  // Each reading starts from its own copy of the reference. Sharing one would let the parts left
  // by one reading complete the next.
  for (const ParseCase& c : cases) {
    NetAddr a = ref;
    EXPECT_EQ(a.parse(c.text), c.accepted) << "'" << c.text << "'";
    EXPECT_EQ(a, c.want) << "'" << c.text << "'";
    // The tail is glued on without a space, so reading past the view changes the result: "200"
    // stands in front of "1/2.3 x", and an overrun would see the net 2001.
    const std::string line = std::string(c.text) + "1/2.3 x";
    NetAddr v = ref;
    EXPECT_EQ(v.parse(std::string_view(line).substr(0, std::strlen(c.text))), c.accepted) << "view '" << c.text << "'";
    EXPECT_EQ(v, c.want) << "view '" << c.text << "'";
    // And as the first word of a list, which ends at a space.
    if (c.text[0] == '\0' || std::strchr(c.text, ' ') != nullptr) continue;
    // Here a space ends the word, and the reported length must cover the word without that space.
    // Texts that are empty or hold a space were skipped above, because as the first word of a list
    // they would mean something else. The length is checked for refused words as well.
    const std::string list = std::string(c.text) + " 1/2.3 x";
    NetAddr w = ref;
    size_t length = 0;
    EXPECT_EQ(w.parseWord(list, &length), c.accepted) << "word '" << c.text << "'";
    EXPECT_EQ(length, std::strlen(c.text)) << "word '" << c.text << "'";
    EXPECT_EQ(w, c.want) << "word '" << c.text << "'";
  }
}

TEST(NetAddrParse, AcceptedShapesAgainstReference) {
  const NetAddr ref(2, 250, 100, 9);
  runCases(ref, {
      {"2:250/100", true, {2, 250, 100, 0}},
      {"3:251/101.7", true, {3, 251, 101, 7}},
      {"260/1", true, {2, 260, 1, 0}},
      {"260/1.2", true, {2, 260, 1, 2}},
      {"200", true, {2, 250, 200, 0}},
      {"200.3", true, {2, 250, 200, 3}},
      {"/7", true, {2, 250, 7, 0}},
      {"/7.1", true, {2, 250, 7, 1}},
      {".3", true, {2, 250, 100, 3}},
      {"0", true, {2, 250, 0, 0}},
      {"0:0/0.0", true, {0, 0, 0, 0}},
      // Wildcards in every place of the shapes.
      {"*", true, {W, W, W, W}},
      {"2:*", true, {2, W, W, W}},
      {"*:*", true, {W, W, W, W}},
      {"*:250/100", true, {W, 250, 100, 0}},
      {"2:*/100", true, {2, W, 100, 0}},
      {"2:*/*", true, {2, W, W, 9}},
      {"2:260/*", true, {2, 260, W, 9}},  // "/*" keeps the point
      {"2:260/*.*", true, {2, 260, W, W}},
      {"2:260/*.5", true, {2, 260, W, 5}},
      {"2:260/1.*", true, {2, 260, 1, W}},
      {"*/1", true, {2, W, 1, 0}},
      {"*/*", true, {2, W, W, 9}},
      {"*.*", true, {2, 250, W, W}},
      {"*.4", true, {2, 250, W, 4}},
      {"1.*", true, {2, 250, 1, W}},
      {"/*", true, {2, 250, W, 9}},
      {"/*.2", true, {2, 250, W, 2}},
      {".*", true, {2, 250, 100, W}},
      // One space may follow a final ".*"; the parse ends there.
      {"2:250/100.* ", true, {2, 250, 100, W}},
      {".* ", true, {2, 250, 100, W}},
      {".* x", true, {2, 250, 100, W}},
  });
}

TEST(NetAddrParse, EdgeCasesAgainstPlainReference) {
  const NetAddr ref(2, 250, 100, 0);
  runCases(ref, {
      {"2:250/100", true, {2, 250, 100, 0}},
      {"2:250/100.7", true, {2, 250, 100, 7}},
      {"200", true, {2, 250, 200, 0}},
      {"200.3", true, {2, 250, 200, 3}},
      {".3", true, {2, 250, 100, 3}},
      {"260/1", true, {2, 260, 1, 0}},
      {"/7", true, {2, 250, 7, 0}},
      {"*", true, {W, W, W, W}},
      {"2:*", true, {2, W, W, W}},
      {"*.*", true, {2, 250, W, W}},
      {"2:260/*", true, {2, 260, W, 0}},
      {"2:260/*.*", true, {2, 260, W, W}},
      {".*", true, {2, 250, 100, W}},
  });
}

// Each rejected text, and what it has already written into the reference
// 1:1/1.1 by the time it is refused.
TEST(NetAddrParse, RejectionsAndPartialWrites) {
  // A number is stored once the character after it shows which part it is. In "2:250" the colon
  // settles zone 2, but no slash follows 250, so the net stays 1. In "2:250/100." the dot settles
  // node 100 before the missing point causes the refusal. A star after a colon or slash is stored
  // before its successor is checked, so "2:*5" leaves a wild net behind.
  const NetAddr ref(1, 1, 1, 1);
  runCases(ref, {
      {"", false, {1, 1, 1, 1}},
      {"2:", false, {2, 1, 1, 1}},
      {"2:250", false, {2, 1, 1, 1}},
      {"2:260/", false, {2, 260, 1, 1}},
      {"2:250/100.", false, {2, 250, 100, 1}},
      {"1:2:3/4", false, {1, 1, 1, 1}},
      {"7:2:3/4", false, {7, 1, 1, 1}},
      {"2:*5", false, {2, W, 1, 1}},
      {"2:250/*5", false, {2, 250, W, 1}},
      {"*5", false, {1, 1, 1, 1}},
      {".*5", false, {1, 1, 1, W}},
      {"+2:250/1", false, {1, 1, 1, 1}},
      {"-1", false, {1, 1, 1, 1}},
      {"2:-250/1", false, {2, 1, 1, 1}},
      {" 2:250/1", false, {1, 1, 1, 1}},
      {"2:250/1 ", false, {2, 250, 1, 1}},
      {"2:250 /1", false, {2, 1, 1, 1}},
      {"2:250/1.2 ", false, {2, 250, 1, 1}},
      {"2:250/1x", false, {2, 250, 1, 1}},
      {"2:250/1.2.3", false, {2, 250, 1, 1}},
      {"2:250/1/2", false, {2, 250, 1, 1}},
      {"2/3/4", false, {1, 2, 1, 1}},
      {"2:250/*x", false, {2, 250, W, 1}},
      {"2:250/100.* ", true, {2, 250, 100, W}},  // the one space allowed
      {"2:250/100.*  ", true, {2, 250, 100, W}},
      {"2:*:", false, {2, W, 1, 1}},
      {"*x", false, {1, 1, 1, 1}},
      {"**", false, {1, 1, 1, 1}},
      {"*:", false, {W, 1, 1, 1}},
      {"/", false, {1, 1, 1, 1}},
      {".", false, {1, 1, 1, 1}},
      {":1/1", false, {1, 1, 1, 1}},
      {"1:/1", false, {1, 1, 1, 1}},
      {"\xD9", false, {1, 1, 1, 1}},  // a digit of another code page is no digit
  });
  // The cast selects the overload for character pointers. Null is refused like an empty text, with
  // nothing written.
  NetAddr a = ref;
  EXPECT_FALSE(a.parse(static_cast<const char*>(nullptr)));
  EXPECT_EQ(a, ref);
}

// Oversized numbers wrap and are not refused, and just the low 16 bits count. 65538 becomes 2, and
// 123456789012, which is 1CBE991A14 in hex, leaves 1A14, that is 6676. The twenty nines end in
// sixteen one bits and so become the wildcard. Leading zeros have no effect, whatever their
// number.
TEST(NetAddrParse, NumbersAreTakenModulo65536) {
  const NetAddr ref(1, 1, 1, 1);
  runCases(ref, {
      {"1:65536/1", true, {1, 0, 1, 0}},
      {"1:65535/1", true, {1, W, 1, 0}},
      {"1:65537/65538.65539", true, {1, 1, 2, 3}},
      {"123456789012", true, {1, 1, 6676, 0}},
      // Wraps the running number past 32 bits; the low 16 bits survive.
      {"4294967297", true, {1, 1, 1, 0}},
      {"99999999999999999999", true, {1, 1, W, 0}},
      {"0000000000000000000000000000002:00250/000100.00007", true, {2, 250, 100, 7}},
  });
  // A net written as 65535 can't be told from a star afterwards, so it prints as one.
  NetAddr a;
  ASSERT_TRUE(a.parse("1:65535/1"));
  EXPECT_EQ(a.toString(), "1:*/1");
}

TEST(NetAddrParse, ListOfWordsCompletesEachFromTheLast) {
  // The way SEEN-BY words are read: every word into the same address.
  NetAddr a(2, 0, 0, 0);
  std::string got;
  // "5" follows "260/1" and so becomes 2:260/5, and ".3" follows "/7" and becomes 2:260/7.3. The
  // order of the words is part of the test, since moving one changes what the next is completed
  // from.
  for (const char* w : {"250/100", "200", "260/1", "5", "/7", ".3", "2:*", "5:1/2"}) {
    EXPECT_TRUE(a.parse(w)) << w;
    got += a.toString() + " ";
  }
  EXPECT_EQ(got, "2:250/100 2:250/200 2:260/1 2:260/5 2:260/7 2:260/7.3 2:* 5:1/2 ");
}

TEST(NetAddrParse, TextEndsAtANul) {
  // A NUL ends the text wherever it stands, in every form of the call.
  const std::string withNul("240/5\0" "7", 7);
  // The literal above is split after its NUL because "\07" would be a single octal escape. Its
  // length of 7 is passed explicitly, as the constructor would otherwise stop at the NUL itself.
  // The starting point 9 must turn into 0, which shows that "240/5" was taken as a complete
  // address.
  NetAddr a(2, 0, 0, 9);
  EXPECT_TRUE(a.parse(std::string_view(withNul)));
  EXPECT_EQ(a, NetAddr(2, 240, 5, 0));
  NetAddr b(2, 0, 0, 9);
  EXPECT_TRUE(b.parse(withNul));
  EXPECT_EQ(b, NetAddr(2, 240, 5, 0));
  NetAddr c(2, 1, 1, 0);
  // The same end must be accepted right after a star, where another character such as the x would
  // have the text refused.
  EXPECT_TRUE(c.parse(std::string_view("2:*\0x", 5)));
  EXPECT_EQ(c, NetAddr(2, W, W, W));
  // A null pointer, an empty view and a view that begins with a NUL all count as empty text:
  // refused, with the address left at its defaults.
  NetAddr d;
  EXPECT_FALSE(d.parse(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(d.parse(std::string_view()));
  EXPECT_FALSE(d.parse(std::string_view("\0" "5", 2)));
  EXPECT_EQ(d, NetAddr());
}

TEST(NetAddrParse, WordsOfAListOneByOne) {
  // A SEEN-BY line's words, spaces doubled and at the ends; each word is
  // completed from the one before, also after a word that is no address.
  const std::string line = " 240/5  6 2:241/1.3 x7 8 .1 65536/2  ";
  // One expected step through the line: whether the word was an address, how many characters it
  // used up, and the address held afterwards.
  struct Want {
    bool parsed;
    size_t length;
    NetAddr addr;
  };
  // The length includes the spaces in front of a word: " 240/5" takes 6 characters and "  6" takes
  // 3. A refused word still reports its length, 3 for " x7", and leaves the address for the next
  // word, so " 8" becomes 2:241/8. The two closing spaces form a last step that is refused with
  // length 2.
  const Want want[] = {
      {true, 6, {0, 240, 5, 0}},   {true, 3, {0, 240, 6, 0}},   {true, 10, {2, 241, 1, 3}},
      {false, 3, {2, 241, 1, 3}},  {true, 2, {2, 241, 8, 0}},   {true, 3, {2, 241, 8, 1}},
      {true, 8, {2, 0, 2, 0}},     {false, 2, {2, 0, 2, 0}},
  };
  NetAddr a;
  std::string_view rest(line);
  for (const Want& w : want) {
    ASSERT_FALSE(rest.empty());
    // Preset to a value no step expects, so a call that fails to set the length is noticed.
    size_t length = 99;
    EXPECT_EQ(a.parseWord(rest, &length), w.parsed) << rest;
    EXPECT_EQ(length, w.length) << rest;
    EXPECT_EQ(a, w.addr) << rest;
    // Progress through the line rests on this length alone. A refused word that reported 0 would
    // be read again at the next step.
    rest.remove_prefix(length);
  }
  EXPECT_TRUE(rest.empty());
}

// Covers the ways to fill an address other than parse. The text constructor starts from 0:0/0.0,
// so "100" alone means node 100 in zone 0 and net 0.
TEST(NetAddr, ConstructionAndParts) {
  NetAddr d;
  EXPECT_EQ(d, NetAddr(0, 0, 0, 0));
  EXPECT_EQ(d.get_id(), 1000);
  EXPECT_EQ(NetAddr("2:250/100.7"), NetAddr(2, 250, 100, 7));
  EXPECT_EQ(NetAddr("100"), NetAddr(0, 0, 100, 0));
  EXPECT_EQ(NetAddr("2:260/"), NetAddr(2, 260, 0, 0));  // a rejected text keeps what it wrote
  NetAddr c(d);
  c.set(3, 4, 5, 6);
  EXPECT_EQ(c, NetAddr(3, 4, 5, 6));
  // The parts are public and can be written directly, and the printed form follows them: with
  // point 0 the ".6" disappears.
  c.iPoint = 0;
  EXPECT_EQ(c.toString(), "3:4/5");

  // Any structure with these four member names serves for the raw conversions, which are templates
  // on its type. The address itself has a virtual destructor and can't stand in for such a plain
  // record.
  struct Raw {
    uint16_t iZone = 0, iNet = 0, iNode = 0, iPoint = 0;
  };
  Raw r = NetAddr(2, 250, 100, 7).toRaw<Raw>();
  EXPECT_EQ(r.iZone, 2);
  EXPECT_EQ(r.iNet, 250);
  EXPECT_EQ(r.iNode, 100);
  EXPECT_EQ(r.iPoint, 7);
  EXPECT_EQ(NetAddr::fromRaw(r), NetAddr(2, 250, 100, 7));
  d.assignRaw(Raw{1, 2, 3, 4});
  EXPECT_EQ(d, NetAddr(1, 2, 3, 4));
}

TEST(NetAddr, FullTextForm) {
  struct {
    NetAddr a;
    const char* text;
  } cases[] = {
      {{2, 250, 100, 0}, "2:250/100"},
      {{2, 250, 100, 7}, "2:250/100.7"},
      {{W, W, W, W}, "*"},
      {{2, W, W, W}, "2:*"},
      {{W, W, W, 0}, "*:*/*"},
      {{W, 250, 100, 0}, "*:250/100"},
      {{2, W, 100, 0}, "2:*/100"},
      {{2, 250, W, 0}, "2:250/*"},
      {{2, 250, W, W}, "2:250/*.*"},
      {{2, 250, 100, W}, "2:250/100.*"},
      {{0, 0, 0, 0}, "0:0/0"},
      {{65534, 65534, 65534, 65534}, "65534:65534/65534.65534"},
  };
  for (auto& c : cases) EXPECT_EQ(c.a.toString(), c.text);
}

TEST(NetAddr, RelativeTextForm) {
  const NetAddr ref(2, 250, 100, 0);
  struct {
    NetAddr a;
    const char* text;
  } cases[] = {
      {{2, 250, 100, 0}, "100"},
      {{2, 250, 100, 4}, ".4"},
      {{2, 250, 200, 0}, "200"},
      {{2, 250, 200, 4}, "200.4"},
      {{2, 260, 1, 0}, "260/1"},
      {{2, 260, 1, 2}, "260/1.2"},
      {{1, 250, 100, 0}, "1:250/100"},
      {{2, 250, W, 0}, "2:250/*"},
      {{2, 250, 100, W}, "2:250/100.*"},
  };
  // Beyond the exact text, each short form must lead back to its address when parsed against the
  // reference it was written for.
  for (auto& c : cases) {
    EXPECT_EQ(c.a.toRelativeString(ref), c.text);
    NetAddr back = ref;
    EXPECT_TRUE(back.parse(c.text)) << c.text;
    EXPECT_EQ(back, c.a) << c.text;
  }
  // Against a point reference the same node still reads back without its point.
  EXPECT_EQ(NetAddr(2, 250, 100, 0).toRelativeString(NetAddr(2, 250, 100, 3)), "100");
  // A wild node with point 0 reads back only against a reference with point 0.
  NetAddr wild = NetAddr(2, 250, 100, 3);
  ASSERT_TRUE(wild.parse(NetAddr(2, 250, W, 0).toRelativeString(ref)));
  EXPECT_EQ(wild, NetAddr(2, 250, W, 3));
}

TEST(NetAddr, TextFormsAppendToWhatIsThere) {
  const NetAddr ref(2, 250, 100, 0);
  // The addresses cover the point, net, zone and wildcard forms. A prefix is put in each string
  // first, so a writer that assigned its result in place of appending it would lose the prefix.
  for (const NetAddr& a : {NetAddr(2, 250, 100, 4), NetAddr(2, 260, 1, 0), NetAddr(1, 2, 3, 4), NetAddr(2, W, W, W),
                           NetAddr(W, W, W, W), NetAddr(2, 250, 7, 0)}) {
    std::string full = "x ", rel = "y ";
    a.appendTo(full);
    a.appendRelativeTo(rel, ref);
    EXPECT_EQ(full, "x " + a.toString());
    EXPECT_EQ(rel, "y " + a.toRelativeString(ref));
  }
}

// The net is written when it differs from the last one, which lets a line of items read "240/5 6
// 241/1". A last net equal to the wildcard stands for a line that has no net yet.
TEST(NetAddr, TwoPartFormOfSeenByItems) {
  struct {
    NetAddr a;
    uint16_t lastNet;
    const char* text;
  } cases[] = {
      {{2, 240, 5, 0}, W, "240/5"},
      {{2, 240, 6, 0}, 240, "6"},
      {{0, 241, 1, 0}, 240, "241/1"},
      {{2, 241, 1, 3}, 241, "1"},  // zone and point are not part of it
      {{0, 0, 0, 0}, W, "0/0"},
      {{0, 65534, 65534, 0}, 1, "65534/65534"},
      {{0, W, 7, 0}, W, "7"},  // a net of 65535 at a line start is not written
  };
  for (auto& c : cases) {
    // The longest result, "65534/65534", takes 11 characters and leaves marked bytes behind it.
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    size_t n = c.a.putTwoPart(buf, c.lastNet);
    EXPECT_EQ(std::string(buf, n), c.text);
    // The text gets no terminating NUL, so callers must go by the returned length.
    EXPECT_EQ(buf[n], '#');  // nothing written after it
  }
}

// Any address printed in full reads back against 0:0/0.0, and printed
// against a reference it reads back against that reference.
TEST(NetAddr, TextFormsRoundTrip) {
  // The fixed seed gives the generator the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // Favours 0, 1 and the wildcard, since these select the different text forms. Purely random
  // 16-bit values would almost never hit a wildcard, or agree with the reference in zone and net.
  auto part = [&]() -> uint16_t {
    switch (rng() % 5) {
      case 0: return 0;
      case 1: return 1;
      case 2: return W;
      case 3: return static_cast<uint16_t>(rng() % 3);
      default: return static_cast<uint16_t>(rng());
    }
  };
  for (int i = 0; i < 5000; ++i) {
    NetAddr a(part(), part(), part(), part());
    NetAddr back;
    ASSERT_TRUE(back.parse(a.toString())) << a.toString();
    ASSERT_EQ(back, a) << a.toString();

    NetAddr ref(part(), part(), part(), part());
    // "2:250/*" leaves the point as it was, so it reads back as point 0
    // only against a reference whose point is 0.
    if (a.iNode == W && a.iPoint == 0) ref.iPoint = 0;
    // Starts from the reference because the relative text leaves out what it shares with it.
    NetAddr rel = ref;
    std::string text = a.toRelativeString(ref);
    ASSERT_TRUE(rel.parse(text)) << text;
    ASSERT_EQ(rel, a) << text << " against " << ref.toString();
  }
}

// Addresses are ordered by zone, then net, node and point, each as an unsigned number. A higher
// zone wins whatever follows, so 2:1/1 comes after 1:250/100. The wildcard is the highest value
// and sorts behind 65534 in its own part, but net 251 still beats net 250 with a wild node and
// point.
TEST(NetAddr, OrderAndEquality) {
  EXPECT_TRUE(NetAddr(2, 250, W, 0).isEqual(NetAddr(2, 250, W, 0)));
  EXPECT_FALSE(NetAddr(2, 250, W, 0).isEqual(NetAddr(2, 250, 100, 0)));
  EXPECT_TRUE(NetAddr(2, 1, 1, 0).isGreater(NetAddr(1, 250, 100, 0)));
  EXPECT_TRUE(NetAddr(1, 250, 100, 0).isLess(NetAddr(2, 1, 1, 0)));
  EXPECT_TRUE(NetAddr(2, 250, 100, 0).isLess(NetAddr(2, 250, 100, 1)));
  EXPECT_TRUE(NetAddr(2, 250, W, 0).isGreater(NetAddr(2, 250, 65534, 0)));
  EXPECT_TRUE(NetAddr(2, 250, 100, 40000).isGreater(NetAddr(2, 250, 100, 30000)));  // unsigned
  EXPECT_TRUE(NetAddr(2, 251, 0, 0).isGreater(NetAddr(2, 250, W, W)));
  const NetAddr a(2, 250, 100, 0), b(2, 250, 100, 0), c(2, 250, 101, 0);
  EXPECT_TRUE(a.isGreaterOrEqual(b));
  EXPECT_TRUE(a.isLessOrEqual(b));
  EXPECT_FALSE(a.isNotEqual(b));
  EXPECT_TRUE(a.isNotEqual(c));
  EXPECT_FALSE(a.isGreater(b));
  EXPECT_FALSE(a.isLess(b));
  EXPECT_TRUE(c.isGreaterOrEqual(a));
  EXPECT_FALSE(c.isLessOrEqual(a));
}

// Valid means a zone other than 0 and no wildcard in any part. Net, node and point may be 0.
TEST(NetAddr, ValidityAndWildcards) {
  EXPECT_TRUE(NetAddr(2, 250, 100, 0).isValid());
  EXPECT_TRUE(NetAddr(2, 0, 0, 0).isValid());
  EXPECT_FALSE(NetAddr(0, 250, 100, 0).isValid());
  EXPECT_FALSE(NetAddr().isValid());
  // One part at a time is made wild, so a check that forgot one of the four would fail with its
  // index.
  for (int i = 0; i < 4; ++i) {
    NetAddr a(2, 250, 100, 1);
    uint16_t* parts[] = {&a.iZone, &a.iNet, &a.iNode, &a.iPoint};
    *parts[i] = W;
    EXPECT_TRUE(a.hasWildcard()) << i;
    EXPECT_FALSE(a.isValid()) << i;
  }
  EXPECT_FALSE(NetAddr(65534, 65534, 65534, 65534).hasWildcard());
}

TEST(NetAddr, SortedSetDropsDuplicates) {
  NetAddrTree set;
  for (const char* t : {"2:250/100", "1:1/1", "2:250/100.1", "2:250/*", "2:250/100", "1:1/1"}) {
    set.insert(std::make_unique<NetAddr>(t));
  }
  // Six texts go in, and 2:250/100 and 1:1/1 occur twice, which leaves four.
  EXPECT_EQ(set.count(), 4u);
  std::string got;
  for (NetAddrTreeIterator it(set); it.valid(); it.next()) got += it.current()->toString() + " ";
  // Iteration follows the numeric order, so the wild node, being 65535, comes after node 100 and
  // its point.
  EXPECT_EQ(got, "1:1/1 2:250/100 2:250/100.1 2:250/* ");
  EXPECT_NE(set.find(NetAddr(2, 250, 100, 1)), nullptr);
  EXPECT_EQ(set.find(NetAddr(2, 250, 100, 2)), nullptr);

  // A refused copy is destroyed by the set.
  static int destroyed = 0;
  // Counts destructions in a static variable, because a local class can't use the automatic
  // variables of its function.
  struct Counted : NetAddr {
    using NetAddr::NetAddr;
    ~Counted() override { ++destroyed; }
  };
  // 1:1/1 is in the set already. Ownership passes with the call even when the insert is refused,
  // so the caller must not expect to keep the object.
  EXPECT_FALSE(set.insert(std::make_unique<Counted>(1, 1, 1, 0)));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(set.count(), 4u);
}

// An object with another kind number. Its own answers play no part, as the comparisons below are
// made by the address.
struct OtherKind : IdObject {
  OtherKind() : IdObject(kIdNode) {}
  bool isEqual(const IdObject&) const override { return false; }
  bool isGreater(const IdObject&) const override { return false; }
};

// The expected text holds both the failed condition and the source name, so the check must report
// where it stands. Each statement runs in a child process, which lets the test go on after the
// abort.
TEST(NetAddrDeath, ComparingWithAnotherKindIsFatal) {
  NetAddr a(2, 250, 100, 0);
  OtherKind o;
  EXPECT_DEATH(a.isEqual(o), "iId == obj.get_id\\(\\).*netaddr");
  EXPECT_DEATH(a.isGreater(o), "iId == obj.get_id\\(\\).*netaddr");
}

}  // namespace
}  // namespace qv
