#include "kit/web/page_token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/base/system_error.h"
#include "kit/web/page_session.h"

namespace brelvane::kit {
namespace {

constexpr size_t kMinTokenChars = 43;
constexpr size_t kMaxFileBytes = 256;

// Why a file may not be trusted with the token, or nothing when it may.
std::optional<std::string> distrust(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != geteuid()) return "it belongs to another user";
  if ((info.st_mode & 077) != 0) return "others may read or change it";
  return std::nullopt;
}

// The token the file holds; nullopt with a reason when the file cannot be used. ENOENT leaves the
// reason empty: there is simply no file yet.
std::optional<std::string> readToken(const std::string& path, std::string& reason) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    reason = err == ELOOP ? "it is a link" : SystemErrorText(err);
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    reason = SystemErrorText(errno);
    close(fd);
    return std::nullopt;
  }
  if (auto why = distrust(info)) {
    reason = *why;
    close(fd);
    return std::nullopt;
  }
  std::string text(kMaxFileBytes, '\0');
  ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  if (got < 0) {
    reason = SystemErrorText(errno);
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!LooksLikePageToken(text)) {
    reason = "it holds no token";
    return std::nullopt;
  }
  return text;
}

// Creates the file afresh with the token; an error when it cannot.
Result<void> writeToken(const std::string& path, const std::string& token) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("create " + path);
  const std::string line = token + "\n";
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int err = errno;
  written = written && fsync(fd) == 0;
  close(fd);
  if (!written) {
    unlink(path.c_str());
    return SystemError("write " + path, err);
  }
  return Ok();
}

}  // namespace

bool LooksLikePageToken(std::string_view text) {
  return text.size() >= kMinTokenChars && IsUrlSafeBase64(text);
}

Result<PageTokenSource> LoadOrMakePageToken(const std::string& path,
                                            const std::function<std::string()>& makeToken) {
  std::string reason;
  if (auto saved = readToken(path, reason)) return PageTokenSource{*saved, ""};

  std::string token = makeToken();
  if (!LooksLikePageToken(token)) return Fail(ErrorKind::Other, "cannot make the page token");

  PageTokenSource source{token, ""};
  if (!reason.empty()) {
    // Only the entry goes: unlink never follows a link, so whatever it named stays untouched.
    source.note = "replaced the page token file " + path + ": " + reason;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      source.note = "kept the page token of this run in memory only: cannot remove " + path + " (" +
                    reason + "): " + SystemErrorText(errno);
      return source;
    }
  }
  if (auto written = writeToken(path, token); !written.ok()) {
    source.note = "kept the page token of this run in memory only: " + written.error();
  }
  return source;
}

}  // namespace brelvane::kit
