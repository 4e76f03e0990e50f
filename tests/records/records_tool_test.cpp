// Runs the real tolvex-records binary on a sample of records.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// Outcome of one run. The exit code stays -1 when the command did not end by a normal exit, a
// number no real exit status can have.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file in binary mode, so bytes are compared as the tool wrote them. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `environment`: assignments put before the command ("HOME=/x").
ToolRun run_tool(const std::string& args, const std::string& input, const std::string& environment = "") {
  // Must outlive the command and the two slurp calls, since input and outputs all lie in this
  // folder.
  tolvex::testing::TempDir dir;
  const auto in = dir.path() / "in.json";
  const auto out = dir.path() / "out.txt";
  const auto err = dir.path() / "err.txt";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the shell opens it as standard input.
  std::ofstream(in, std::ios::binary) << input;
  // Paths are quoted for the shell, but args and environment are inserted bare, so "--debug
  // --value user_metadata" splits into three words and HOME=/x acts as an assignment for this
  // command alone. Neither may hold text that the shell would treat specially.
  const std::string cmd = environment + " '" + TOLVEX_RECORDS_TOOL + "' " + args + " < '" + in.string() + "' > '" +
                          out.string() + "' 2> '" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  ToolRun r;
  // std::system returns a wait status, not the exit code, so the code has to be unpacked first.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(RecordsToolTest, Cases) {
  // For exit code 2 the out member is not compared; the loop looks for the usage text instead.
  struct Case {
    const char* args;
    std::string input;
    int exit_code;
    std::string out;  // standard output, or standard error when the exit code is not 0
  };
  // Messages from the text path end in a line and column, those from the --value path do not, as
  // the missing billing_account shows. A syntax error keeps its position even with --value,
  // because the text is parsed before the record is read. In the first row the number 42 becomes
  // the string "42", ["pro"] becomes an object with a plan, and the camel-case firstName is not
  // recognised, so it stays null. In the event group row 11:30:00.25 at +02:00 becomes
  // 09:30:00.250Z, and a time without an offset is taken as UTC.
  const Case cases[] = {
      {"api_user", R"( {"id":42,"billing_account":["pro"],"gdpr":true,"firstName":"x"} )", 0,
       R"({"id":"42","billingAccount":{"plan":"pro"},"email":null,"firstName":null,"lastName":null,"gdpr":true,)"
       R"("preferredReportLanguage":null,"avatarUri":null,"createdOn":null,"stale":null,"isEmailVerified":null,)"
       R"("hasEduEmail":null,"isEduEligible":null,"isCompanyEmail":null,"hasEmailAccount":null,"workspaceId":null,)"
       R"("recordingQuota":null,"zoomPlanType":null,"calendarProvider":null,"deployment":null,)"
       R"("appBundleParticipant":null,"workspace":null,"accessPermissions":null,"alerts":null,"editOptions":null,)"
       R"("deleteAccess":null,"createAccess":null,"editAccess":null})"
       "\n"},
      {"api_user", R"({"id":"a","gdpr":true})", 1, "missing field `billing_account` at line 1 column 22\n"},
      {"--value api_user", R"({"id":"a","gdpr":true})", 1, "missing field `billing_account`\n"},
      {"--value api_user", R"({"id":"a",})", 1, "trailing comma at line 1 column 11\n"},
      {"api_user", R"({"id":"a","billing_account":{"plan":"pro"},"gdpr":true} x)", 1,
       "trailing characters at line 1 column 57\n"},
      {"--debug get_session_resp", R"({"meeting_platform":"zoom","opt_out":false,"state":"active"})", 0,
       "GetSessionResp { meeting_platform: Zoom, opt_out: false, state: Active, processing_status: None }\n"},
      {"--debug recent_reports",
       R"([{"session_id":"s","title":"Secret","start_time":"t","meeting_platform":"zoom","state":"ended"}])", 0,
       R"([ApiRecentReportsListEntity { session_id: "s", start_time: "t", end_time: None, meeting_platform: "zoom", )"
       R"(state: "ended", processing_status: None, live_link: None }])"
       "\n"},
      {"--value user_metadata", "[7]", 0,
       R"({"userId":7,"onboardingProgress":{"completedSteps":[],"currentStep":null,"isComplete":false,)"
       R"("enabledSteps":[],"lastSeenOnboardingArm":null}})"
       "\n"},
      {"auth_state", R"({"is_authenticated":false,"logout_reason":"user_logout"})", 0,
       R"({"is_authenticated":false,"tokens":null,"current_user":null,"logout_reason":"user_logout"})"
       "\n"},
      {"user_event_group",
       R"({"id":"e","optIn":true,"startTime":"2024-05-01T11:30:00.25+02:00","endTime":"2024-05-01 10:00:00",)"
       R"("meetingLinks":[],"attendeeCount":0})",
       0,
       R"({"id":"e","title":"Untitled Meeting","opt_in":true,"start_time":"2024-05-01T09:30:00.250Z",)"
       R"("end_time":"2024-05-01T10:00:00Z","calendar_event_id":null,"meeting_platform":null,"meeting_links":[],)"
       R"("attendee_count":0})"
       "\n"},
      {"--debug --value get_session_resp", R"({"meeting_platform":"zoom","opt_out":false,"state":"active"})", 0,
       "GetSessionResp { meeting_platform: Zoom, opt_out: false, state: Active, processing_status: None }\n"},
      {"--debug --value user_metadata", R"({"userId":7,"onboardingProgress":{}})", 1,
       "missing field `completedSteps`\n"},
      {"no_such_record", "{}", 2, ""},
      {"--dance api_user", "{}", 2, ""},
      {"", "{}", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " <<< " + c.input);
    const ToolRun r = run_tool(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // The two streams exclude each other: a success leaves standard error empty, and a failed
    // reading prints nothing on standard output, so a caller never gets half a record.
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
    } else if (c.exit_code == 1) {
      EXPECT_EQ(r.err, c.out);
      EXPECT_EQ(r.out, "");
    } else {
      // A wrong command line is told apart from bad input by exit code 2 and the usage line on
      // standard error. Searching for part of it leaves room for a more specific message.
      EXPECT_NE(r.err.find("usage: tolvex-records"), std::string::npos) << r.err;
    }
  }
}

TEST(RecordsToolTest, HelpGoesToStandardOutput) {
  // Help that was asked for counts as success, so the same usage line now goes to standard output
  // with exit code 0.
  const ToolRun r = run_tool("--help", "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("usage: tolvex-records [--debug] [--value] <name>\n")) << r.out;
  EXPECT_NE(r.out.find("--value"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// As in the program: a plain-text queue error is stamped with the real time,
// and the default recording folder is below $HOME.
TEST(RecordsToolTest, UsesTheRealClockAndTheProfileFolder) {
  const ToolRun stamped = run_tool("upload_status", R"({"Failed":{"error":"disk gone"}})");
  ASSERT_EQ(stamped.exit_code, 0) << stamped.err;
  const std::string prefix = R"({"Failed":{"error":{"error_type":"GeneralError","error_reason":"disk gone","occurred_at":)";
  ASSERT_TRUE(stamped.out.starts_with(prefix)) << stamped.out;
  // The prefix ends right before the number, and std::stoll stops at the first character that is
  // not a digit, so the rest of the record needs no trimming.
  const long long occurred_at = std::stoll(stamped.out.substr(prefix.size()));
  EXPECT_GT(occurred_at, 1'735'689'600) << "not a time from a real clock (2025-01-01 or later)";

  // HOME is set for the tool's process alone, so the expected folder does not depend on who runs
  // the test.
  const ToolRun settings = run_tool("persisted_app_settings", "{}", "HOME=/home/records-check");
  ASSERT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_NE(settings.out.find(R"("recording_location":"/home/records-check/Documents/Tolvex")"), std::string::npos)
      << settings.out;
}

TEST(RecordsToolTest, ListNamesBothHalves) {
  const ToolRun r = run_tool("--list", "");
  ASSERT_EQ(r.exit_code, 0);
  // The line breaks on both sides force a match of a whole line, so a longer name that merely
  // contains one of these does not count.
  for (const char* name : {"\ncapture_state\n", "\nlegacy_queue_item\n", "\napi_user\n", "\nrecent_reports\n",
                           "\npersisted_app_settings\n", "\naudio_device\n", "\nuser_event_group\n"}) {
    // The added line break lets the first name in the list match as well, since nothing comes
    // before it in the output.
    EXPECT_NE(("\n" + r.out).find(name), std::string::npos) << name;
  }
}

}  // namespace
