// Where a base lies: a Squish base's folder is the one holding its two
// files, a *.MSG area's folder is the area itself; refusals quote the path
// as it was named.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/tempdir.h"
#include "msgbase/baseplace.h"
#include "msgbase/openbase.h"
#include "platform/env.h"

namespace qv {
namespace {

using test::TempDir;

TEST(BasePlace, TheFolderOfEachKind) {
  struct Case {
    const char* path;
    BaseType type;
    const char* dir;
  } cases[] = {
      {"msg/fido", BaseType::kSquish, "msg"},
      {"fido", BaseType::kSquish, ""},
      {"/fido", BaseType::kSquish, "/"},
      {"msg/net", BaseType::kMsg, "msg/net"},
      {"msg/net//", BaseType::kMsg, "msg/net"},
      {"/", BaseType::kMsg, "/"},
      {"", BaseType::kMsg, ""},
  };
  for (const Case& c : cases) {
    BasePlace place = basePlaceOf(c.path, c.type);
    EXPECT_EQ(place.iPath, c.path);
    EXPECT_EQ(place.iDir, c.dir) << c.path;
  }
}

// Both kinds make their missing folders, and a *.MSG area named with
// trailing separators is the same area as without them.
TEST(BasePlace, OpeningMakesTheFolderEachKindNeeds) {
  TempDir tmp;
  std::unique_ptr<MsgArea> area;
  ASSERT_TRUE(openBase(tmp / "new/deep/fido", BaseOpenMode::kCreateIfMissing, BaseType::kSquish, 0, &area));
  EXPECT_TRUE(Env::get().isFile(tmp / "new/deep/fido.sqd"));
  EXPECT_TRUE(Env::get().isFile(tmp / "new/deep/fido.sqi"));
  ASSERT_TRUE(openBase(tmp / "other/net//", BaseOpenMode::kCreateIfMissing, BaseType::kMsg, 0, &area));
  EXPECT_TRUE(Env::get().isDirectory(tmp / "other/net"));
  area.reset();
  EXPECT_TRUE(openBase(tmp / "other/net", BaseOpenMode::kExisting, BaseType::kMsg, 0, &area));
}

TEST(BasePlace, RefusalsQuoteThePathAsNamed) {
  TempDir tmp;
  std::unique_ptr<MsgArea> area;
  const std::string msgPath = tmp / "absent//";
  Status st = openBase(msgPath, BaseOpenMode::kExisting, BaseType::kMsg, 0, &area);
  EXPECT_FALSE(st);
  EXPECT_EQ(st.message(), msgPath + ": no such directory");
  st = openBase("", BaseOpenMode::kCreateIfMissing, BaseType::kMsg, 0, &area);
  EXPECT_FALSE(st);
  EXPECT_EQ(st.message(), "no directory named for a *.MSG area");
}

}  // namespace
}  // namespace qv
