/*
 * Checks ModuleToLoad, which decides which module path may be handed on for loading, against an
 * in-memory file table instead of the disk. FakeFiles supplies two callbacks. The first resolves a
 * path against its current folder and follows at most one link. The second returns the owner and
 * mode for an exact absolute path. Each case builds a fresh FakeFiles and sets its folder, then
 * expects either the resolved name or a Denied error whose text contains a given fragment.
 */
#include "core/system/module_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

namespace brelvane {
namespace {

// A non-root owner: any case whose file or folder carries this uid is expected to be refused.
constexpr uid_t kUser = 1000;

// A small file system: each path's owner and mode, and the links that resolve elsewhere.
struct FakeFiles {
  // Owner uid and mode for each absolute path, with every ancestor folder listed so checks on
  // parent folders find an entry. The 0775 and 01777 folders and the 0664 and 0666 files are
  // writable by group or others, and the cases expect those refused.
  std::map<std::string, ModuleFileStatus> files = {
      {"/", {0, S_IFDIR | 0755}},
      {"/usr", {0, S_IFDIR | 0755}},
      {"/usr/lib", {0, S_IFDIR | 0755}},
      {"/usr/lib/gtk", {0, S_IFDIR | 0755}},
      {"/usr/lib/gtk/ok.so", {0, S_IFREG | 0644}},
      {"/usr/lib/gtk/archive.la", {0, S_IFREG | 0644}},
      {"/usr/lib/gtk/writable.so", {0, S_IFREG | 0666}},
      {"/usr/lib/gtk/group.so", {0, S_IFREG | 0664}},
      {"/usr/lib/gtk/users.so", {kUser, S_IFREG | 0644}},
      {"/usr/lib/gtk/folder.so", {0, S_IFDIR | 0755}},
      {"/usr/lib/staff", {0, S_IFDIR | 0775}},
      {"/usr/lib/staff/m.so", {0, S_IFREG | 0644}},
      {"/tmp", {0, S_IFDIR | 01777}},
      {"/tmp/m.so", {0, S_IFREG | 0644}},
      {"/home", {0, S_IFDIR | 0755}},
      {"/home/b", {kUser, S_IFDIR | 0755}},
      {"/home/b/spy.so", {kUser, S_IFREG | 0755}},
      {"/home/b/spy.la", {kUser, S_IFREG | 0644}},
      {"/home/b/.gtk-3.0", {kUser, S_IFDIR | 0755}},
      {"/home/b/.gtk-3.0/modules", {kUser, S_IFDIR | 0755}},
      {"/home/b/.gtk-3.0/modules/libspy.so", {kUser, S_IFREG | 0755}},
      {"/opt", {0, S_IFDIR | 0755}},
      {"/opt/b", {0, S_IFDIR | 0755}},
      {"/opt/b/m.so", {kUser, S_IFREG | 0644}},  // root's folder, the user's file
  };
  // Looked up once, by exact absolute path: a link's target is not looked up in this map again, so
  // links never chain.
  std::map<std::string, std::string> links = {
      {"/home/b/link.so", "/usr/lib/gtk/ok.so"},   // the user's link to root's file
      {"/usr/lib/gtk/to-b.so", "/home/b/spy.so"},  // root's link to the user's file
  };
  std::string cwd = "/home/b";

  ModuleFileFacts facts() const {
    return {
        [this](const std::string& path) -> std::optional<std::string> {
          // "." becomes the folder itself and a relative name is joined to it, e.g. "gtk/ok.so"
          // from "/usr/lib" gives "/usr/lib/gtk/ok.so"; no ".." handling or slash collapsing is
          // done.
          std::string absolute = path == "." ? cwd : path[0] == '/' ? path : cwd + "/" + path;
          if (auto link = links.find(absolute); link != links.end()) absolute = link->second;
          // A path missing from files resolves to nothing, which the cases expect to surface as
          // "no such file".
          if (!files.contains(absolute)) return std::nullopt;
          return absolute;
        },
        [this](const std::string& path) -> std::optional<ModuleFileStatus> {
          auto found = files.find(path);
          if (found == files.end()) return std::nullopt;
          return found->second;
        },
    };
  }
};

TEST(ModuleTrustTest, OnlyFilesThatOnlyRootCanChangeLoad) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* loads;  // the name handed on; null when refused
    const char* why;    // part of the refusal's text
  };
  // Some refusals name a folder (/usr/lib/staff, /tmp) although the file is root-owned 0644, so
  // each parent folder's permissions count as well as the file's own. A name without an extension
  // falls back to its .la file when no .so exists.
  const Case cases[] = {
      {"/usr/lib/gtk/ok.so", "/home/b", "/usr/lib/gtk/ok.so", ""},
      {"/usr/lib/gtk/ok", "/home/b", "/usr/lib/gtk/ok.so", ""},  // GLib adds ".so"
      {"/usr/lib/gtk/archive", "/home/b", "/usr/lib/gtk/archive.la", ""},
      {"/home/b/link.so", "/home/b", "/usr/lib/gtk/ok.so", ""},  // where the link pointed
      {"/home/b/spy.so", "/home/b", nullptr, "/home/b/spy.so does not belong to root"},
      {"gtk/ok.so", "/usr/lib", "/usr/lib/gtk/ok.so", ""},  // from the current folder
      {"b/spy.so", "/home", nullptr, "/home/b/spy.so does not belong to root"},
      {"/home/b/spy", "/home/b", nullptr, "/home/b/spy.so does not belong to root"},
      {"/home/b/.gtk-3.0/modules/libspy.so", "/home/b", nullptr, "does not belong to root"},
      {"/usr/lib/gtk/to-b.so", "/home/b", nullptr, "/home/b/spy.so does not belong to root"},
      {"/usr/lib/gtk/users.so", "/home/b", nullptr, "users.so does not belong to root"},
      {"/opt/b/m.so", "/home/b", nullptr, "/opt/b/m.so does not belong to root"},
      {"/usr/lib/gtk/writable.so", "/", nullptr, "may be changed by users other than root"},
      {"/usr/lib/gtk/group.so", "/", nullptr, "may be changed by users other than root"},
      {"/usr/lib/staff/m.so", "/", nullptr, "/usr/lib/staff may be changed"},
      {"/tmp/m.so", "/", nullptr, "/tmp may be changed by users other than root"},
      {"/usr/lib/gtk/folder.so", "/", nullptr, "no such file"},
      {"/usr/lib/gtk/missing.so", "/", nullptr, "no such file"},
      // A bare name goes to the dynamic loader's library folders, unless GLib could find a
      // libtool file of that name in a current folder that someone other than root may write.
      {"libatk-bridge.so", "/", "libatk-bridge.so", ""},
      {"libatk-bridge.so", "/usr/lib", "libatk-bridge.so", ""},
      {"libspy.so", "/home/b", nullptr, "the current folder: /home/b does not belong to root"},
      {"libspy.so", "/tmp", nullptr, "the current folder: /tmp may be changed"},
  };
  // A fresh FakeFiles per case keeps one case's folder from leaking into the next.
  for (const Case& c : cases) {
    FakeFiles files;
    files.cwd = c.cwd;
    const Result<std::string> got = ModuleToLoad(c.name, files.facts());
    const std::string what = std::string(c.name) + " from " + c.cwd;
    if (c.loads != nullptr) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.error();
      EXPECT_EQ(*got, c.loads) << what;
    } else {
      // The streamed *got is only evaluated when the assertion fails, that is when got is ok, so
      // it never reads an error result.
      ASSERT_FALSE(got.ok()) << what << " handed on as " << *got;
      EXPECT_EQ(got.kind(), ErrorKind::Denied) << what;
      EXPECT_NE(got.error().find(c.why), std::string::npos) << what << ": " << got.error();
    }
  }
}

}  // namespace
}  // namespace brelvane
