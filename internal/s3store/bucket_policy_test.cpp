// Merging the upload guard into a bucket's policy.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/s3store/bucket_policy.h"

namespace stowage::s3store {
namespace {

namespace json = boost::json;

// Lists the Sids in document order, with "-" for a statement that has none, so that an unexpected
// statement still shows up in the comparison.
std::vector<std::string> sids(const std::string& policy) {
  std::vector<std::string> out;
  json::value doc = json::parse(policy);
  for (const auto& st : doc.at("Statement").as_array())
    out.emplace_back(st.as_object().contains("Sid") ? st.at("Sid").as_string().c_str() : "-");
  return out;
}

// In the order in which guardStatements builds them. The tests compare whole vectors, so a
// statement added, renamed or moved there has to change here too.
const std::vector<std::string> kOurs{"StowageUploadGuardCopy",           "StowageUploadGuardPublicAcl",
                                     "StowageUploadGuardGrantRead",      "StowageUploadGuardGrantFullControl",
                                     "StowageUploadGuardGrantReadAcp",   "StowageUploadGuardGrantWriteAcp",
                                     "StowageUploadGuardGrantWrite",     "StowageUploadGuardAclChange"};

TEST(GuardedPolicy, MergesIntoWhatTheBucketHas) {
  const std::string operatorStatement =
      R"({"Sid":"Audit","Effect":"Allow","Principal":{"AWS":["arn:aws:iam:::user/audit"]},"Action":"s3:GetObject","Resource":"arn:aws:s3:::b/*"})";
  // The policy made for a bucket without one; two of the cases below start from it. They match
  // only because the loop merges for the same bucket name, which is part of the resources.
  auto fresh = guardedPolicy("", "b");
  ASSERT_TRUE(fresh && fresh->policy);
  // `sids` is the expected list where the policy changes and nobody else's statements are kept;
  // with `keepsOthers` the loop builds the list itself, so those cases leave it empty.
  struct Case {
    std::string name, existing;
    bool changes, keepsOthers;
    std::vector<std::string> sids;
    std::vector<std::string> replaced{};
  } cases[] = {
      {"no policy yet", "", true, false, kOurs},
      {"ours already, unchanged", *fresh->policy, false, false, {}},
      {"an operator's statement in a list", R"({"Version":"2012-10-17","Id":"op","Statement":[)" + operatorStatement + "]}",
       true, true, {}},
      {"an operator's single statement", R"({"Version":"2012-10-17","Statement":)" + operatorStatement + "}", true, true,
       {}},
      {"a statement named like ours is replaced, and said",
       R"({"Statement":[{"Sid":"StowageUploadGuardOld","Effect":"Deny","Principal":"*","Action":"s3:PutObject","Resource":"x"}]})",
       true, false, kOurs, {"StowageUploadGuardOld"}},
      {"ours of an earlier start, one statement short",
       [&] {
         json::object doc = json::parse(*fresh->policy).as_object();
         json::array& st = doc.at("Statement").as_array();
         // Counted from zero, index 6 is the seventh entry of kOurs. The seven statements left
         // each equal a current one, so the policy must change while `replaced` stays empty.
         st.erase(st.begin() + 6);  // without GrantWrite
         return json::serialize(doc);
       }(),
       true, false, kOurs},
  };
  for (const auto& c : cases) {
    auto got = guardedPolicy(c.existing, "b");
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->policy.has_value(), c.changes) << c.name;
    EXPECT_EQ(got->keepsOthers, c.keepsOthers) << c.name;
    EXPECT_EQ(got->replacedSids, c.replaced) << c.name;
    // An unchanged policy has no text to look into.
    if (!got->policy) continue;
    std::vector<std::string> want = c.sids;
    if (c.keepsOthers) {
      // The operator's statement comes first because ours are appended after those that are kept.
      want = {"Audit"};
      want.insert(want.end(), kOurs.begin(), kOurs.end());
      json::object doc = json::parse(*got->policy).as_object();
      // Compared as parsed JSON, so spacing and the order of members do not matter.
      EXPECT_EQ(doc.at("Statement").as_array().at(0), json::parse(operatorStatement)) << c.name;
      EXPECT_EQ(doc.at("Version"), "2012-10-17") << c.name;
    }
    EXPECT_EQ(sids(*got->policy), want) << c.name;
    // Merging again changes nothing.
    auto again = guardedPolicy(*got->policy, "b");
    ASSERT_TRUE(again) << c.name;
    // The store's copy must count as up to date after one merge; otherwise each later run would
    // write the policy again.
    EXPECT_FALSE(again->policy) << c.name;
  }
}

TEST(GuardedPolicy, NamesTheBucketAndDeniesEverybody) {
  auto got = guardedPolicy("", "my-bucket");
  ASSERT_TRUE(got && got->policy);
  json::value doc = json::parse(*got->policy);
  for (const auto& st : doc.at("Statement").as_array()) {
    EXPECT_EQ(st.at("Effect"), "Deny");
    EXPECT_EQ(st.at("Principal"), "*");
    // Resource is a string in most statements and a list in AclChange, so its serialized text is
    // searched instead of its value. The pattern stops at the bucket's name and thus fits both
    // resource forms.
    EXPECT_NE(json::serialize(st.at("Resource")).find("arn:aws:s3:::my-bucket"), std::string::npos);
  }
  // "present" is StringLike "*": the gateway evaluates Null conditions wrongly.
  EXPECT_NE(got->policy->find(R"("StringLike":{"s3:x-amz-copy-source":"*"})"), std::string::npos);
  // The search is case-sensitive: it finds the condition operator, not a JSON null.
  EXPECT_EQ(got->policy->find("Null"), std::string::npos);
}

TEST(GuardedPolicy, LeavesAPolicyItCannotReadAlone) {
  // The inputs reach each of guardedPolicy's three failures: the first and the last do not parse,
  // the second and third parse but are not objects, and the fourth has a Statement of the wrong
  // kind.
  for (std::string bad : {"not json", "[]", R"("text")", R"({"Statement":"x"})", R"({"Statement":[)"}) {
    auto got = guardedPolicy(bad, "b");
    EXPECT_FALSE(got) << bad;
  }
}

}  // namespace
}  // namespace stowage::s3store
