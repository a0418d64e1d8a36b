/*
 * Checks two sources of a PackageDetails: the fixed local sample, compared field by field, and
 * DecodePackageDetails, fed short JSON texts. The decoder first runs over a table that records
 * just acceptance or refusal, then over accepted texts whose decoded values are inspected. The
 * tests share no state, so their order does not matter.
 */
#include "script/package_details.h"

#include <gtest/gtest.h>

namespace validator::script {
namespace {

TEST(PackageDetailsTest, LocalSampleHoldsTheTestPackage) {
  PackageDetails p = GetPackageDetailsLocal();
  EXPECT_EQ(p.ID, "0");
  EXPECT_EQ(p.Title, "Test Package");
  EXPECT_EQ(p.ReleasePolicy, "now");
  EXPECT_EQ(p.ReleaseDate, "2024-01-18T16:46:52.000Z");
  EXPECT_EQ(p.CreatedTime, "2024-01-18T16:46:52.000Z");
  EXPECT_EQ(p.State, "transient_file_processing_needed");
  EXPECT_EQ(p.TotalBytes, 1000);
  EXPECT_EQ(p.TotalFiles, 1);
  EXPECT_EQ(p.Message, "");
  EXPECT_EQ(p.UploadStatus, "completed");

  EXPECT_EQ(p.Sender.ID, "2");
  EXPECT_EQ(p.Sender.LastLoginTime, "2024-01-18T16:05:25.000+00:00");
  EXPECT_EQ(p.Sender.Status, "active");
  EXPECT_EQ(p.Sender.FirstName, "Admin");
  EXPECT_EQ(p.Sender.LastName, "Admin");
  EXPECT_FALSE(p.Sender.Email.empty());
  EXPECT_EQ(p.Sender.Name, p.Sender.Email);
  EXPECT_TRUE(p.Sender.AccountActivated);
  EXPECT_EQ(p.Sender.CanSendNormalPackages, "yes");
  EXPECT_EQ(p.Sender.Role, "admin");
  EXPECT_EQ(p.Sender.Type, "local_user");
  EXPECT_TRUE(p.Sender.UserProfileDataAttributes.empty());

  // nlohmann::json turns a braced list of pairs that start with a string into an object, here with
  // two members. The outer parentheses keep its commas from splitting the macro's arguments.
  EXPECT_EQ(p.Metadata, (nlohmann::json{{"The date", "12/12/1234"}, {"Signature", "Hi"}}));
  EXPECT_EQ(p.PackageUUID, "00000000-0000-0000-0000-000000000000");

  // ASSERT ends the test on another size, so the indexing below stays in range.
  ASSERT_EQ(p.Recipients.size(), 2u);
  EXPECT_EQ(p.Recipients[0].RecipientType, "user");
  EXPECT_EQ(p.Recipients[0].ID, "3");
  EXPECT_EQ(p.Recipients[0].Name, p.Recipients[0].Email);
  EXPECT_NE(p.Recipients[0].Email, p.Sender.Email);
  EXPECT_FALSE(p.Recipients[0].FirstName.empty());
  EXPECT_EQ(p.Recipients[1].RecipientType, "user");
  // The second recipient is the sender again, with the same ID and address.
  EXPECT_EQ(p.Recipients[1].ID, "2");
  EXPECT_EQ(p.Recipients[1].Email, p.Sender.Email);
  EXPECT_EQ(p.Recipients[1].FirstName, "Admin");

  EXPECT_TRUE(p.PrivateRecipients.empty());
  EXPECT_EQ(p.ExpirationPolicy, "none");
  EXPECT_EQ(p.ErrorDesc, "");
  EXPECT_EQ(p.FilesOnServer, "yes");
  EXPECT_FALSE(p.EarEnabled);
  EXPECT_EQ(p.FileProcessingStatus, "to_be_processed");
  EXPECT_EQ(p.FileProcessingMsg, "");

  EXPECT_EQ(GetPackageDetailsLocal(), p) << "every call gives an equal record";
}

TEST(PackageDetailsTest, DecodesPackageAnswers) {
  // A missing id is no reason for refusal: the metadata array passes without one. A member of the
  // wrong type is, at any depth shown here, and so is an object with no member the decoder knows,
  // such as {} or one holding just error and code.
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  } cases[] = {
      {"null metadata", R"({"id":"7","metadata":null})", true},
      {"unknown members", R"({"id":"7","downloads":3,"sender":{"id":"1","locale":"de"}})", true},
      {"array metadata", R"({"metadata":[1,null,"x"]})", true},
      {"number where a string belongs", R"({"id":7})", false},
      {"wrong type in a recipient", R"({"recipients":[{"id":"1"},{"email":false}]})", false},
      {"wrong type in a profile attribute",
       R"({"sender":{"user_profile_data_attributes":[{"user_profile_field_id":"3"}]}})", false},
      {"an array", "[]", false},
      {"null", "null", false},
      {"a text", R"("package")", false},
      {"an empty object", "{}", false},
      {"an object of another kind", R"({"error":"not found","code":404})", false},
  };
  for (const auto& c : cases) {
    Result<PackageDetails> got = DecodePackageDetails(c.json);
    // The streamed text is evaluated only when the expectation fails.
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << got.error().Message();
  }

  Result<PackageDetails> nullMeta = DecodePackageDetails(R"({"id":"7","metadata":null})");
  ASSERT_TRUE(nullMeta.ok());
  // A null metadata stays JSON null, and the id beside it is still decoded.
  EXPECT_TRUE(nullMeta->Metadata.is_null());
  EXPECT_EQ(nullMeta->ID, "7");

  Result<PackageDetails> attrs = DecodePackageDetails(
      R"({"sender":{"user_profile_data_attributes":[{"name":"dept","required":true,"user_profile_field_id":4,)"
      R"("value":"ops"}]}})");
  ASSERT_TRUE(attrs.ok());
  ASSERT_EQ(attrs->Sender.UserProfileDataAttributes.size(), 1u);
  EXPECT_EQ(attrs->Sender.UserProfileDataAttributes[0].Name, "dept");
  EXPECT_TRUE(attrs->Sender.UserProfileDataAttributes[0].Required);
  // The field id must be a JSON number: 4 is taken here, while the table above has the string "3"
  // refused.
  EXPECT_EQ(attrs->Sender.UserProfileDataAttributes[0].UserProfileFieldID, 4);
  EXPECT_EQ(attrs->Sender.UserProfileDataAttributes[0].Value, "ops");
}

}  // namespace
}  // namespace validator::script
