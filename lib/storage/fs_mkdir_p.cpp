// Creating a directory with its missing parents, owner and mode.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_fs.h"

namespace {
// Sets the umask to 0 while alive when a mode is to be applied exactly.
class UmaskScope {
 public:
  // umask(0) returns the previous mask, which is kept in saved_ and restored by the destructor;
  // with clear false the mask is neither read nor changed. The umask is process-wide, so other
  // threads creating files meanwhile also see 0.
  explicit UmaskScope(bool clear) : active_(clear), saved_(clear ? umask(0) : 0) {}
  ~UmaskScope() {
    if (active_) umask(saved_);
  }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  bool active_;
  mode_t saved_;
};

bool IsDir(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// Returns 0, or -1 with a library error set; on failure *errPos (if given) points just past the
// component that failed in the caller's path. mode -1 means 0777 under the current umask, any
// other mode is applied exactly. uid/gid are applied only to directories this call creates and
// only if at least one is not -1; the other -1 becomes the effective id. With replace set, a
// non-directory in the way is unlinked and replaced by a directory.
int ZETOFSMkdirP(const char* path, const char** errPos, int replace, int uid, int gid, int mode) {
  if (path == nullptr) {
    ZLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*path == '\0') {
    ZLOG_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A private copy is needed because each prefix is cut in place with a NUL, and path is const.
  std::unique_ptr<char, decltype(&free)> copy(strdup(path), &free);
  if (!copy) {
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  char* buf = copy.get();
  const size_t len = strlen(buf);
  const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
  // Created before the first mkdir; the destructor restores the umask on every return, early
  // failures included.
  UmaskScope umaskScope(mode != -1);
  const bool chown_ = !(uid == -1 && gid == -1);
  const uid_t owner = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
  const gid_t group = gid == -1 ? getegid() : static_cast<gid_t>(gid);

  // The walk ends at the end of the path or at trailing slashes.
  size_t end = len;
  while (end > 1 && buf[end - 1] == '/') --end;

  // Offsets into buf are valid in path because buf is an unchanged copy: for "a/b/c" failing at
  // "b", next is 3 and *errPos is path + 3, so the caller sees "a/b". Trailing slashes are dropped
  // first (end > 1 keeps a bare "/"), so "a/b/" gives end 3 and "b" counts as the last component.
  auto fail = [&](size_t at) {
    if (errPos) *errPos = path + at;
    return -1;
  };

  size_t i = 0;
  while (i < end && buf[i] == '/') ++i;  // leading slashes
  while (i < end) {
    size_t next = i;
    while (next < end && buf[next] != '/') ++next;
    // Picks the error for a non-directory in the way: EEXIST for the final component, ENOTDIR for
    // a parent.
    const bool last = next == end;
    // The prefix up to this component, cut in place.
    const char saved = buf[next];
    // buf now holds the path up to and including this component; the saved character is put back
    // before the next one.
    buf[next] = '\0';
    const char* prefix = buf;

    struct stat st;
    bool create = false;
    // stat follows symlinks, so a link to a directory passes as a directory, while a dangling link
    // fails stat, is tried by mkdir, fails with EEXIST and, not being a directory, ends as
    // VLIBC_ERR_MKDIR.
    if (stat(prefix, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (!replace) {
          if (last) {
            errno = EEXIST;
            VLIBC_SET_ERR(VLIBC_ERR_NOT_DIR_LAST);
          } else {
            errno = ENOTDIR;
            VLIBC_SET_ERR(VLIBC_ERR_NOT_DIR_MID);
          }
          return fail(next);
        }
        if (unlink(prefix) != 0) {
          VLIBC_SET_ERR(VLIBC_ERR_MKDIR);
          return fail(next);
        }
        create = true;
      }
    } else {
      create = true;
    }
    if (create) {
      if (mkdir(prefix, dirMode) != 0) {
        // EEXIST is tolerated only if a directory now exists there, e.g. one made between the stat
        // and the mkdir.
        if (!(errno == EEXIST && IsDir(prefix))) {
          VLIBC_SET_ERR(VLIBC_ERR_MKDIR);
          return fail(next);
        }
      } else if (chown_ && chown(prefix, owner, group) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_MKDIR);
        return fail(next);
      }
    }
    buf[next] = saved;
    i = next;
    while (i < end && buf[i] == '/') ++i;
  }
  // Success reports the full length, trailing slashes included, not end.
  if (errPos) *errPos = path + len;
  return 0;
}
