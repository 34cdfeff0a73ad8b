/*
 * Makes the certificate folder once per process. Under an exclusive lock file, Make runs the
 * make-test-certs script into a sibling ".new" folder, stamps it with the hash of the script text
 * and renames it into place. TestCertificates caches the result, failure included, in a
 * function-local static.
 */
#include "tests/support/test_certs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/temp_root.h"

namespace quvtest {
namespace {

TestCerts Make() {
  TestCerts certs;
  std::string script = std::string(QUV_SOURCE_ROOT) + "/tests/support/make-test-certs";
  std::string text = ReadHostFile(script);
  if (text.empty()) {
    certs.error = "cannot read " + script;
    return certs;
  }
  const char* env = std::getenv("QUV_TEST_CERTS_DIR");
  // An empty $QUV_TEST_CERTS_DIR is treated as unset.
  std::string dir = env && *env ? env : std::string(QUV_BINARY_ROOT) + "/test-certs";
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
  // The stamp names the script that made the folder; another script makes it again.
  std::string stamp = std::to_string(std::hash<std::string>{}(text));
  int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock blocks while another test process makes the folder. The one that waited then finds a
  // matching stamp and skips the script.
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    certs.error = "cannot lock " + dir + ".lock";
    if (lock >= 0) close(lock);
    return certs;
  }
  if (ReadHostFile(dir + "/stamp") != stamp) {
    // The certificates are built apart and renamed in, so the real folder is never left half-made.
    std::string fresh = dir + ".new";
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
    int rc = Run("'" + script + "' '" + fresh + "' >'" + fresh + ".log' 2>&1");
    if (rc != 0) {
      certs.error =
          "make-test-certs failed (" + std::to_string(rc) + "): " + ReadHostFile(fresh + ".log");
    } else {
      // The stamp is written only after the script succeeds, so a failed run is tried again next
      // time.
      std::ofstream(fresh + "/stamp") << stamp;
      std::filesystem::remove_all(dir, ec);
      std::filesystem::rename(fresh, dir, ec);
      if (ec) certs.error = "cannot move the certificates into " + dir;
    }
    std::filesystem::remove(fresh + ".log", ec);
  }
  flock(lock, LOCK_UN);
  close(lock);
  if (certs.error.empty()) {
    certs.ok = true;
    certs.dir = dir;
  }
  return certs;
}

}  // namespace

const TestCerts& TestCertificates() {
  // Initialized once, on first call, even with several threads; an error is cached with it.
  static const TestCerts certs = Make();
  return certs;
}

}  // namespace quvtest
