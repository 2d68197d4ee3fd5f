// Helpers of the service configuration tests: JSON documents from text and
// the syslog lines of a call without a simulated appliance.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <string>

#include "lib/core/vlibc_error.h"
#include "sim/sim.h"

namespace svctest {

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
// Owns one reference of a JSON object.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

inline JsonPtr Parse(const std::string& text) {
  JsonPtr obj(json_tokener_parse(text.c_str()));
  EXPECT_NE(obj, nullptr) << "not JSON: " << text;
  return obj;
}

// The canonical text of a JSON value (keys in document order).
inline std::string Text(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE); }

// Copies the syslog lines written while it lives to stderr and collects them.
class LogCapture {
 public:
  LogCapture() {
    openlog("svctest", LOG_PERROR, LOG_USER);
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) Take();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything logged so far; ends the capture.
  const std::string& Take() {
    if (!taken_) {
      text_ = ::testing::internal::GetCapturedStderr();
      openlog(nullptr, 0, LOG_USER);  // stop copying to stderr
      closelog();
      taken_ = true;
    }
    return text_;
  }

 private:
  std::string text_;
  bool taken_ = false;
};

// A base document that passes validation; extra members are appended.
inline std::string ValidBase(const std::string& extra = "") {
  std::string doc = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})";
  if (!extra.empty()) doc += ", " + extra;
  return doc + "}";
}

// Runs fn in a child process that, although root, may no longer read or
// search what its mode bits forbid. Answers fn's answer (0..255), or -1 when
// the child could not be set up.
inline int RunWithoutDacOverride(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) _exit(255);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      const unsigned bit = 1u << (cap % 32);
      data[cap / 32].effective &= ~bit;
      data[cap / 32].permitted &= ~bit;
      data[cap / 32].inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &hdr, data) != 0) _exit(255);
    _exit(fn() & 0xff);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// The configuration files of a service on the simulated appliance.
inline std::string BasePath(const std::string& s) { return "/usr/zeto/etc/zetoservice.d/" + s + ".cfg"; }
inline std::string OverridePath(const std::string& s) { return "/usr/zeto/etc/zetoservice.override/" + s + ".cfg"; }
inline std::string RuntimePath(const std::string& s) { return "/run/zetoservice/service/" + s + ".cfg"; }

// An appliance without boot partitions or volumes: only its files matter.
class ServiceSim : public zsim::ApplianceTest {
 protected:
  void SetUp() override {
    Config().factory.present = false;
    Config().boot.present = false;
    Config().volumes.clear();
  }
  void Base(const std::string& s, const std::string& json) { Config().files[BasePath(s)] = {json}; }
  void Override(const std::string& s, const std::string& json) { Config().files[OverridePath(s)] = {json}; }
  void Runtime(const std::string& s, const std::string& json) { Config().files[RuntimePath(s)] = {json}; }
  // The file parsed, or null when it is missing or not JSON.
  static JsonPtr ReadJson(const std::string& path) { return JsonPtr(json_object_from_file(path.c_str())); }
  static void ClearErr() { VLIBCErrSet(0, nullptr, 0); }
};

}  // namespace svctest
