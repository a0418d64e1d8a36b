// The records as scripts see them: env in transfer-server mode and the
// package record of pkg_env.

#include <gtest/gtest.h>

#include <string>

#include "lua/testing/value_dump.h"
#include "script/package_details.h"
#include "transfer/records.h"

namespace validator::transfer {
namespace {

using ValueConversionTest = lua::testing::ValueDump;

// The whole dump is compared, so a key added, dropped or renamed breaks the match. Fields left
// unset must still show up as 0 or empty text, which lets a script join them without meeting nil.
TEST_F(ValueConversionTest, FileRecordGivesAll17Keys) {
  transfer::FileTransferStatistic r;
  r.FileId = "f";
  r.NewFile = false;
  r.ServerId = 2;
  EXPECT_EQ(DumpOf(r),
            R"({ByteLost=0,BytesContiguous=0,BytesProcessed=0,BytesWritten=0,Elapsed=0,ErrorCode=0,)"
            R"(ErrorDescription="",FileId="f",LocalId=0,NewFile=false,Path="",ServerId=2,ServerName="",)"
            R"(SessionUuid="",Size=0,StartOffset=0,Status=""})");
}

TEST_F(ValueConversionTest, PackageRecord) {
  // The dump is searched in pieces because only these parts matter here; the two empty tables show
  // that lists without entries still reach the script as tables.
  std::string sample = DumpOf(script::GetPackageDetailsLocal());
  EXPECT_NE(sample.find(R"(Metadata={Signature="Hi",The date="12/12/1234"})"), std::string::npos) << sample;
  EXPECT_NE(sample.find(R"(PrivateRecipients={})"), std::string::npos) << sample;
  EXPECT_NE(sample.find(R"(UserProfileDataAttributes={})"), std::string::npos) << sample;
  EXPECT_NE(sample.find(R"(Recipients={1={Email=)"), std::string::npos) << sample;
  EXPECT_NE(sample.find(R"(TotalBytes=1000)"), std::string::npos) << sample;
  EXPECT_NE(sample.find(R"(EarEnabled=false)"), std::string::npos) << sample;

  // A package with nothing set separates the two kinds of absence: null metadata gives no key at
  // all, while an empty recipient list gives an empty table.
  script::PackageDetails empty;
  std::string got = DumpOf(empty);
  EXPECT_EQ(got.find("Metadata"), std::string::npos) << "null metadata leaves no key: " << got;
  EXPECT_NE(got.find(R"(Recipients={})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(Sender={AccountActivated=false,CanSendNormalPackages="")"), std::string::npos) << got;
}

}  // namespace
}  // namespace validator::transfer
