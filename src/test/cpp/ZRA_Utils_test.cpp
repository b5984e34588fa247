#include "ZRA_Utils.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "TestUtil.h"
#include "ZRA_Logger.h"

using zra::utils::epochToBucket;
using zra_test::TempDir;

TEST(Utils, MurmurHash3PublishedVectorsAndHighTailBytes) {
  struct Case {
    std::string key;
    ACE_UINT32 seed;
    ACE_UINT32 hash;
  } cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
      {"\xff\xff\xff\xff", 0, 0x76293B50},
      {"\x21\x43\x65", 0, 0x7E4A8634},
      {"\x21", 0, 0x72661CF4},
      // Tail bytes of 0x80 and above are taken unsigned.
      {"\xff", 0, 0xFD6CF10D},
      {"\x80\x81\xfe", 0, 0xD280F380},
      {"ab\xe9", 0, 0x28931B53},
      {"\x21\x43\x65\x87\xff\x80", 0x9747b28c, 0x93EFF8D2},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ZRA_Utils::murmurhash3(c.key.data(), static_cast<ACE_UINT32>(c.key.size()), c.seed), c.hash)
        << "key of " << c.key.size() << " bytes, seed " << c.seed;
  }
}

TEST(Utils, EpochToBucket) {
  struct Case {
    ACE_UINT64 epoch;
    ACE_UINT32 bucket;
    bool up;
    ACE_UINT64 expected;
  } cases[] = {
      {1234, 50, false, 1200}, {1234, 50, true, 1250}, {1250, 50, true, 1300},
      {1250, 50, false, 1250}, {0, 50, false, 0},      {1765000000123ULL, 60000, false, 1764999960000ULL},
  };
  for (auto& c : cases) {
    EXPECT_EQ(epochToBucket(c.epoch, c.bucket, c.up), c.expected) << c.epoch << "/" << c.bucket << " up " << c.up;
    if (!c.up) {
      EXPECT_EQ(epochToBucket(std::chrono::milliseconds(c.epoch), std::chrono::milliseconds(c.bucket), false).count(),
                static_cast<long long>(c.expected));
    }
  }
}

TEST(Utils, StringToTime) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  struct Case {
    const char* text;
    time_t sec;
    suseconds_t usec;
    bool invalid;
  } cases[] = {
      {"5s", 5, 0, false},      {"250ms", 0, 250000, false}, {"40us", 0, 40, false},  {"9s", 9, 0, false},
      {"1500ms", 1, 500000, false}, {"2147483647us", 2147, 483647, false},
      {"0s", 0, 0, true},       {"s", 0, 0, true},           {"5", 0, 0, true},       {"5sec", 0, 0, true},
      {"5 s", 0, 0, true},      {"3000000000s", 0, 0, true}, {"-5s", 0, 0, true},     {"", 0, 0, false},
  };
  int invalid = 0;
  for (auto& c : cases) {
    ACE_Time_Value tv = ZRA_Utils::stringToTime(c.text);
    EXPECT_EQ(tv.sec(), c.sec) << c.text;
    EXPECT_EQ(tv.usec(), c.usec) << c.text;
    invalid += c.invalid;
  }
  ZRA_LOG_INFO("done");
  std::string log = zra_test::waitForLog(dir.path(), "] done");
  size_t count = 0;
  for (auto& line : zra_test::lines(log)) count += line.size() > 15 && line.compare(line.size() - 15, 15, "] Invalid input") == 0;
  EXPECT_EQ(count, static_cast<size_t>(invalid));
  EXPECT_NE(log.find("[INFO]: static ACE_Time_Value ZRA_Utils::stringToTime(const std::string&):["), std::string::npos) << log;
}

TEST(Utils, FindXOccurrenceFromLast) {
  struct Case {
    const char* in;
    int count;
    bool ok;
    const char* out;
  } cases[] = {
      {"/opt/agent/lib/x.so", 1, true, "/opt/agent/lib"},
      {"/opt/agent/lib/x.so", 2, true, "/opt/agent"},
      {"/opt/agent/lib/x.so", 0, true, "/opt/agent/lib/x.so"},
      {"/opt/agent/lib/x.so", 4, true, ""},
      {"/opt/agent/lib/x.so", 5, false, "unchanged"},
      {"/a", 1, true, ""},
      {"/a", 2, false, "unchanged"},
  };
  for (auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(ZRA_Utils::findXOcurrenceFromLast(c.in, out, '/', c.count), c.ok) << c.in << " " << c.count;
    EXPECT_EQ(out, c.out) << c.in << " " << c.count;
  }
}

TEST(Utils, CheckPathAndIsValidDir) {
  TempDir dir;
  umask(022);
  std::string empty;
  EXPECT_FALSE(ZRA_Utils::checkPath(empty));

  std::string existing = dir.path();
  EXPECT_TRUE(ZRA_Utils::checkPath(existing));
  EXPECT_TRUE(zra_test::listDir(dir.path()).empty());

  std::string file = dir.path() + "/file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(ZRA_Utils::checkPath(file));
  EXPECT_FALSE(ZRA_Utils::is_valid_dir(file));
  std::string under = file + "/sub";
  EXPECT_FALSE(ZRA_Utils::checkPath(under));

  std::string deep = dir.path() + "/a/b/c";
  EXPECT_TRUE(ZRA_Utils::checkPath(deep));
  for (const char* part : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((dir.path() + part).c_str(), &st), 0) << part;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << part;  // 0775 less the umask
  }
  std::string trailing = dir.path() + "/x/y/";
  EXPECT_TRUE(ZRA_Utils::checkPath(trailing));
  EXPECT_TRUE(ZRA_Utils::is_valid_dir(trailing));
  std::string missing = dir.path() + "/missing";
  EXPECT_FALSE(ZRA_Utils::is_valid_dir(missing));
}

namespace {

// A folder in `dir` with `mode`, whatever the umask.
std::string folderIn(const std::string& dir, const char* name, mode_t mode) {
  std::string path = dir + "/" + name;
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  return path;
}

}  // namespace

// The test's folder is below /tmp, which others can write: each part is a
// folder of this user, checked before the next one is made, and nothing is
// made where anyone may replace it.
TEST(Utils, CheckPathMakesPartsOnlyWhereNoOneElseMayReplaceThem) {
  struct Case {
    const char* what;
    // Sets up the test's folder; the path to check.
    std::string (*path)(const std::string& dir);
    bool usable;
  } cases[] = {
      {"made inside a sticky world-writable folder",
       [](const std::string& dir) { return folderIn(dir, "shared", 01777) + "/a/b"; }, true},
      // The mode this agent makes its own folders with under a umask of 002.
      {"made inside a group-writable folder of this user",
       [](const std::string& dir) { return folderIn(dir, "group", 0775) + "/a"; }, true},
      {"not made inside a world-writable folder without the sticky bit",
       [](const std::string& dir) { return folderIn(dir, "open", 0777) + "/a"; }, false},
      // Anyone may rename what stands there away and put a link in its place.
      {"nor a folder of this user that stands there used",
       [](const std::string& dir) { return folderIn(folderIn(dir, "open", 0777), "mine", 0700); }, false},
      {"nor a folder made below it",
       [](const std::string& dir) { return folderIn(folderIn(dir, "open", 0777), "mine", 0700) + "/a"; }, false},
      {"nor a link of this user there followed",
       [](const std::string& dir) {
         std::string own = folderIn(dir, "own", 0700);
         std::string open = folderIn(dir, "open", 0777);
         EXPECT_EQ(symlink(own.c_str(), (open + "/link").c_str()), 0);
         return open + "/link/a";
       },
       false},
      {"a link of this user below it leads to its target",
       [](const std::string& dir) {
         std::string shared = folderIn(dir, "shared", 01777);
         std::string own = folderIn(shared, "own", 0700);
         EXPECT_EQ(symlink("own", (shared + "/link").c_str()), 0);
         return shared + "/link/sub";
       },
       true},
      {"a relative path, from the working folder",
       [](const std::string& dir) {
         EXPECT_EQ(chdir(dir.c_str()), 0);
         return std::string("rel/a");
       },
       true},
  };
  int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(cwd, -1);
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = c.path(dir.path());
    const bool existed = ZRA_Utils::is_valid_dir(path);
    EXPECT_EQ(ZRA_Utils::checkPath(path), c.usable) << c.what;
    EXPECT_EQ(ZRA_Utils::is_valid_dir(path), c.usable || existed) << c.what;
    EXPECT_EQ(fchdir(cwd), 0);
  }
  close(cwd);
}

// A walk follows at most 40 links, as the kernel does: a loop is refused at
// once rather than walked for ever. The walks run in a child that must end
// in time.
TEST(Utils, CheckPathFollowsAtMost40Links) {
  struct Case {
    const char* what;
    std::string (*path)(const std::string& dir);
    bool usable;
  } cases[] = {
      {"a link to itself",
       [](const std::string& dir) {
         EXPECT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
         return dir + "/loop/a";
       },
       false},
      {"two links to each other",
       [](const std::string& dir) {
         EXPECT_EQ(symlink("pong", (dir + "/ping").c_str()), 0);
         EXPECT_EQ(symlink("ping", (dir + "/pong").c_str()), 0);
         return dir + "/ping/a";
       },
       false},
      {"a link whose target runs through itself",
       [](const std::string& dir) {
         EXPECT_EQ(symlink((dir + "/deep/a").c_str(), (dir + "/deep").c_str()), 0);
         return dir + "/deep/b";
       },
       false},
      {"a chain of 41 links", [](const std::string& dir) { return zra_test::linkChainIn(dir, 41) + "/a"; }, false},
      {"a chain of 40 links", [](const std::string& dir) { return zra_test::linkChainIn(dir, 40) + "/a"; }, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = c.path(dir.path());
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ZRA_Utils::checkPath(path) == c.usable ? 0 : 1);
    int status = -1;
    const bool ended = zra_test::exitsInTime(child, status);
    EXPECT_TRUE(ended) << c.what << ": the walk did not end";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": checkPath did not give "
                                                                        << c.usable;
    EXPECT_EQ(zra_test::pathExists(dir.path() + "/end/a"), c.usable) << c.what;
  }
}

namespace {

// Stands in for the kernel at an automount point: the part "auto" of the
// folder `parent` gives the folder mounted there to an open that asks for a
// folder (O_DIRECTORY), and the unmounted one to any other, as the kernel
// does for an O_PATH open. Every open of the walk is traced.
struct Automount {
  struct Open {
    std::string name;
    int flags;
    int err;  // 0 when it opened
    mode_t type;  // of what it opened
  };
  static struct stat parent;
  static std::string mounted;
  static std::string unmounted;
  static std::vector<Open> opens;

  static int open(int dir, const char* name, int flags) {
    struct stat st;
    int fd;
    if (std::strcmp(name, "auto") == 0 && fstat(dir, &st) == 0 && st.st_dev == parent.st_dev &&
        st.st_ino == parent.st_ino) {
      fd = ::open(((flags & O_DIRECTORY) != 0 ? mounted : unmounted).c_str(), flags);
    } else {
      fd = ::openat(dir, name, flags);
    }
    const int err = fd == -1 ? errno : 0;
    opens.push_back(Open{name, flags, err, fd != -1 && fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0});
    errno = err;
    return fd;
  }
};
struct stat Automount::parent;
std::string Automount::mounted;
std::string Automount::unmounted;
std::vector<Automount::Open> Automount::opens;

}  // namespace

// Each folder of the path is opened as a folder, which makes the kernel mount
// an automount point (as /net/<host> or a home folder mounted at first use);
// an O_PATH open that does not ask for a folder gets the empty, unmounted
// folder, and the log folder would be made there or refused. A link, which
// an open that asks for a folder calls not a folder, is then opened as a
// link and followed.
TEST(Utils, CheckPathOpensEachFolderSoThatAnAutomountIsMounted) {
  TempDir dir;
  Automount::mounted = folderIn(dir.path(), "mounted", 0755);
  folderIn(Automount::mounted, "host", 0755);
  Automount::unmounted = folderIn(dir.path(), "unmounted", 0755);
  folderIn(dir.path(), "auto", 0755);
  ASSERT_EQ(stat(dir.path().c_str(), &Automount::parent), 0);
  ASSERT_EQ(symlink("auto/host", (dir.path() + "/link").c_str()), 0);
  struct Case {
    const char* what;
    const char* path;  // below the test's folder
    const char* made;  // below the mounted folder
  } cases[] = {
      {"through the automount point", "auto/host/logs", "host/logs"},
      {"through a link to it", "link/logs2", "host/logs2"},
  };
  for (const Case& c : cases) {
    Automount::opens.clear();
    std::string path = dir.path() + "/" + c.path;
    EXPECT_TRUE(ZRA_Utils::checkPath(path, &Automount::open)) << c.what;
    std::string made = Automount::mounted + "/" + c.made;
    EXPECT_TRUE(ZRA_Utils::is_valid_dir(made)) << c.what;
    EXPECT_TRUE(zra_test::listDir(Automount::unmounted).empty()) << c.what << ": made in the unmounted folder";
    const Automount::Open* before = nullptr;
    for (const Automount::Open& o : Automount::opens) {
      if (o.type == S_IFDIR) {
        EXPECT_NE(o.flags & O_DIRECTORY, 0) << c.what << ": " << o.name << " opened as a folder without O_DIRECTORY";
      }
      if ((o.flags & O_DIRECTORY) == 0) {
        // Only once the open that asks for a folder said it is none.
        EXPECT_TRUE(before != nullptr && before->name == o.name && before->err == ENOTDIR)
            << c.what << ": " << o.name << " opened without O_DIRECTORY first";
        EXPECT_NE(o.flags & O_NOFOLLOW, 0) << c.what << ": " << o.name;
      }
      before = &o;
    }
    bool linkRead = false;
    for (const Automount::Open& o : Automount::opens) linkRead = linkRead || (o.name == "link" && o.type == S_IFLNK);
    EXPECT_EQ(linkRead, std::strncmp(c.path, "link/", 5) == 0) << c.what;
  }
}

// In a child with a /tmp of its own (a tmpfs of mode 0755 in its own mount
// namespace), no folder above the test's folder is one others can write:
// links there are followed, and the first such folder is another user's,
// inside which nothing is made.
TEST(Utils, CheckPathMakesNothingInsideAnotherUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: makes another user's folder with chown, and mounts a private /tmp";
  int status = zra_test::childWithPrivateTmp("mode=0755", [] {
    TempDir dir;
    std::string theirs = folderIn(dir.path(), "theirs", 0755);
    EXPECT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    std::string sub = theirs + "/sub";
    EXPECT_FALSE(ZRA_Utils::checkPath(sub));
    EXPECT_FALSE(ZRA_Utils::is_valid_dir(sub)) << "made inside another user's folder";

    // Another user's folder without write bits for others is theirs alone:
    // a link of theirs in it could lead anywhere.
    std::string target = folderIn(dir.path(), "target", 0755);
    std::string theirLink = theirs + "/link";
    EXPECT_EQ(symlink(target.c_str(), theirLink.c_str()), 0);
    EXPECT_EQ(lchown(theirLink.c_str(), 65534, 65534), 0);
    std::string throughTheirs = theirLink + "/sub";
    EXPECT_FALSE(ZRA_Utils::checkPath(throughTheirs));
    EXPECT_FALSE(zra_test::pathExists(target + "/sub")) << "made at the target of another user's link";

    // Root's link below a folder others can write leads to a path that is
    // judged as if named itself: another user's folder in root's is usable.
    std::string shared = folderIn(dir.path(), "shared", 01777);
    std::string toTheirs = shared + "/to-theirs";
    EXPECT_EQ(symlink(theirs.c_str(), toTheirs.c_str()), 0);
    EXPECT_TRUE(ZRA_Utils::checkPath(theirs));
    EXPECT_TRUE(ZRA_Utils::checkPath(toTheirs)) << "a link's absolute target is walked from /";

    std::string own = folderIn(dir.path(), "own", 0700);
    std::string link = dir.path() + "/link";
    EXPECT_EQ(symlink(own.c_str(), link.c_str()), 0);
    std::string through = link + "/sub";
    EXPECT_TRUE(ZRA_Utils::checkPath(through));
    std::string made = own + "/sub";
    EXPECT_TRUE(ZRA_Utils::is_valid_dir(made));
    return !testing::Test::HasFailure();
  });
  if (status == zra_test::NO_MOUNT_NS) GTEST_SKIP() << "unshare(CLONE_NEWNS) refused";
  EXPECT_EQ(status, 0) << "1: a check failed in the child (above), 78: no private /tmp";
}

// The usual server layout: a folder of root's that a group may write (as
// /var/log), root's folders and links in it, and the JVM's user's folder
// below. Root's parts and links are trusted there as this user's own are;
// another user's folder or link is not, and nothing is made through it. The
// walk runs in a child whose effective user is not root, so that root's
// parts are another owner's.
TEST(Utils, CheckPathBelowAGroupWritableFolderTrustsOnlyThisUserAndRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: makes root's and other users' folders, and walks as another user";
  }
  const uid_t USER = 65534;  // the JVM's user
  const uid_t OTHER = 1;     // another local user
  const gid_t GROUP = 4;     // a group the user is not in, as syslog for /var/log
  struct Case {
    const char* what;
    const char* path;    // below the test's folder
    bool usable;
    const char* absent;  // must not be made, or null
  } cases[] = {
      {"the user's folder in root's folder", "srv/logs/apps/shop", true, nullptr},
      {"a folder made inside the user's folder", "srv/logs/apps/shop/new", true, nullptr},
      {"through root's link", "srv/logs/rootlink/shop2", true, nullptr},
      {"through root's link to an absolute target", "srv/logs/abslink/mine", true, nullptr},
      {"through another user's link", "srv/logs/theirlink/sub", false, "target/sub"},
      {"inside another user's folder", "srv/logs/theirs/sub", false, "srv/logs/theirs/sub"},
      {"root's link to another user's folder", "srv/logs/rootlink2/sub", false, "srv/logs/theirs/sub"},
      // Anyone may rename what stands in a world-writable folder without the
      // sticky bit away, and put a link of their own in its place.
      {"the user's folder in root's world-writable folder", "srv/open/shop", false, nullptr},
      {"a folder below it", "srv/open/shop/sub", false, "srv/open/shop/sub"},
      {"below the user's own world-writable folder", "srv/logs/apps/shop/open/mine/sub", false,
       "srv/logs/apps/shop/open/mine/sub"},
      {"the user's folder in root's sticky folder", "srv/sticky/shop/sub", true, nullptr},
  };
  TempDir dir;
  const std::string root = dir.path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  auto folder = [&](const char* name, mode_t mode, uid_t uid, gid_t gid) {
    std::string path = folderIn(root, name, mode);
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0) << name;
  };
  auto link = [&](const char* name, const std::string& to, uid_t uid) {
    std::string path = root + "/" + name;
    EXPECT_EQ(symlink(to.c_str(), path.c_str()), 0) << name;
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0) << name;
  };
  folder("srv", 0755, 0, 0);
  folder("srv/logs", 0775, 0, GROUP);
  folder("srv/logs/apps", 0755, 0, 0);
  folder("srv/logs/apps/shop", 0755, USER, USER);
  folder("srv/logs/apps/shop2", 0755, USER, USER);
  folder("srv/logs/theirs", 0777, OTHER, OTHER);
  folder("target", 0755, USER, USER);
  folder("elsewhere", 0755, 0, 0);
  folder("elsewhere/mine", 0755, USER, USER);
  folder("srv/open", 0777, 0, 0);
  folder("srv/open/shop", 0755, USER, USER);
  folder("srv/logs/apps/shop/open", 0777, USER, USER);
  folder("srv/logs/apps/shop/open/mine", 0755, USER, USER);
  folder("srv/sticky", 01777, 0, 0);
  folder("srv/sticky/shop", 0755, USER, USER);
  link("srv/logs/rootlink", "apps", 0);
  link("srv/logs/abslink", root + "/elsewhere", 0);
  link("srv/logs/theirlink", root + "/target", OTHER);
  link("srv/logs/rootlink2", "theirs", 0);
  ASSERT_FALSE(HasFailure());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without root's groups: the user is in none of the folders' groups.
    if (setgroups(0, nullptr) != 0 || setegid(USER) != 0 || seteuid(USER) != 0) _exit(2);
    int failed = 0;
    for (const Case& c : cases) {
      std::string path = root + "/" + c.path;
      bool usable = ZRA_Utils::checkPath(path);
      bool made = c.absent != nullptr && zra_test::pathExists(root + "/" + c.absent);
      if (usable != c.usable || made) {
        std::fprintf(stderr, "%s: checkPath gave %d%s\n", c.what, usable, made ? ", and made it" : "");
        failed = 1;
      }
    }
    _exit(failed);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become the user; 1: a case failed (above)";
  EXPECT_TRUE(zra_test::pathExists(root + "/srv/logs/apps/shop/new"));
}

TEST(Utils, AgentLibPathIsTheFolderOfTheImageHoldingTheCode) {
  // Linked into this test program, the code's image is the program itself.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string expected(exe);
  expected = expected.substr(0, expected.rfind('/'));

  std::string path = "unchanged";
  ASSERT_TRUE(ZRA_Utils::getAgentLibPath(path));
  char real[PATH_MAX];
  ASSERT_NE(realpath(path.c_str(), real), nullptr);
  EXPECT_EQ(std::string(real), expected);
  EXPECT_NE(path.back(), '/');
}

TEST(Utils, ConstantsKeepTheirWireTexts) {
  using zra::utils::Constants;
  EXPECT_EQ(Constants::SUCCESS, 0);
  EXPECT_EQ(Constants::ERROR, -1);
  EXPECT_EQ(Constants::NO_DATA_RCVD, -2);
  EXPECT_STREQ(Constants::ENVIROMENT_VARIABLES, "EnvironmentVariables");
  EXPECT_STREQ(Constants::THREAD_STATE_IO_BYTES_THRESHOLD, "thread.in.io.state.bytes.threashold");
  EXPECT_STREQ(Constants::JAVA_NATIVE_CALLBAKS_JAR, "ostrel-profiler-native-agent.jar");
  EXPECT_STREQ(Constants::SESSION_DURATION_SECONDS, "sessionDurationSeconds");
}
