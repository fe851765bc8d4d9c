// TempOutput in a scratch folder: what stands under the output name after a commit, a failed
// write, a discard or a destruction, and the signal handler removing every live temporary
// file before the program ends by the signal. Write failures come from a file size limit
// set in a child process, so they need no special file system.
#include "signal/temp_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::list_tree;
using Names = std::vector<std::string>;

// Drives TempOutput through create, a write by descriptor or by stream, and then commit, discard,
// destruction or a signal, and compares the folder listing and file contents afterwards. The rule
// under test is that the output name shows either its old content or the complete new one, with no
// temporary file left behind. Cases that lower a limit, change signal handling or end the process
// run in a forked child, which reports through its wait status.
constexpr const char* kProgram = "tavik_test";
const Bytes kOld = {'o', 'l', 'd', '\n'};
const Bytes kNew = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's', '\n'};

// A short write counts as failure, as does -1.
bool write_through_fd(TempOutput& out, const Bytes& bytes) {
  return ::write(out.fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// True means only that stdio took the bytes; some may still sit in its buffer until commit, so a
// write error can show up there first.
bool write_through_stream(TempOutput& out, const Bytes& bytes) {
  std::FILE* stream = out.stream("w+b");
  return stream != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

// Runs body in a child process and returns its wait status; body's result is its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The body's locals are destroyed when it returns, so a TempOutput inside it cleans up before
  // the child ends. _exit then skips the exit handlers and the stdio buffers copied from the
  // parent, which would otherwise be run or printed twice.
  if (pid == 0) _exit(body());
  int status = 0;
  // A signal can interrupt the wait without the child having ended, so EINTR means try again.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  return status;
}

// GoogleTest builds a new fixture for each test, so each starts with its own scratch folder.
// Listed names are relative to it, and folders end in a slash.
class TempOutputTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Names files() const { return list_tree(dir_.path()); }

  test::TempDir dir_;
};

TEST_F(TempOutputTest, CommitReplacesWhatStandsAtTheNameWithoutFollowingIt) {
  const struct {
    const char* name;
    bool by_stream;
    std::function<void(const test::TempDir&)> before;
    Names after;
  } kCases[] = {
      {"no file", false, [](const test::TempDir&) {}, {"out"}},
      {"no file, through a stream", true, [](const test::TempDir&) {}, {"out"}},
      {"a file", false, [](const test::TempDir& d) { test::write_file(d / "out", kOld); }, {"out"}},
      {"a symbolic link to a file",
       true,
       [](const test::TempDir& d) {
         test::write_file(d / "target", kOld);
         fs::create_symlink("target", d / "out");
       },
       {"out", "target"}},
      {"a dangling symbolic link",
       false,
       [](const test::TempDir& d) { fs::create_symlink("missing", d / "out"); },
       {"out"}},
  };
  // A plain create asks for mode 0666; under mask 027 that leaves 0640, the permissions checked
  // below. The mask belongs to the whole process, so the old one is kept to be put back.
  const mode_t old_mask = umask(027);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir d;
    c.before(d);
    // The cases start with different numbers of entries: the link to a file has two, so three are
    // expected while its temporary file exists.
    const std::size_t entries_before = list_tree(d.path()).size();
    TempOutput out;
    ASSERT_TRUE(out.create((d / "out").string(), kProgram));
    EXPECT_EQ(out.name(), (d / "out").string());
    ASSERT_TRUE(c.by_stream ? write_through_stream(out, kNew) : write_through_fd(out, kNew));
    EXPECT_EQ(list_tree(d.path()).size(), entries_before + 1) << "the temporary file is there";
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(list_tree(d.path()), c.after);
    EXPECT_FALSE(fs::is_symlink(d / "out"));
    EXPECT_EQ(test::read_file(d / "out"), kNew);
    // Only the case with a link to a file has a target. Its old content shows that the link itself
    // was replaced and nothing was written through it.
    if (fs::exists(d / "target")) {
      EXPECT_EQ(test::read_file(d / "target"), kOld);
    }
    EXPECT_EQ(fs::status(d / "out").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "the mode a plain create gives under the umask";
  }
  umask(old_mask);
}

TEST_F(TempOutputTest, TheTemporaryFileIsHiddenInTheOutputsFolder) {
  fs::create_directory(dir_ / "sub");
  TempOutput out;
  ASSERT_TRUE(out.create(path("sub/out.wav"), kProgram));
  const Names tree = files();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0], "sub/");
  // rfind with position 0 can match only at the start, which makes this a prefix test. The last
  // six characters vary, so the next check compares just the length.
  EXPECT_EQ(tree[1].rfind("sub/.tavik_test.", 0), 0u) << tree[1];
  EXPECT_EQ(tree[1].size(), std::string("sub/.tavik_test.XXXXXX").size()) << tree[1];
}

// The file size limit makes writes beyond it fail; SIGXFSZ ignored, so they fail quietly.
TEST_F(TempOutputTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const struct {
    const char* name;
    // Both counts exceed the 512-byte limit. The large one overflows the stream's buffer, so
    // fwrite itself meets the limit; 600 bytes fit in the buffer, so the error appears only when
    // closing flushes them.
    std::size_t byte_count;
  } kCases[] = {
      {"fwrite fails", 1 << 20}, {"only fclose's flush fails", 600},  // within the stream's buffer
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir_ / "out", kOld);
    const int status = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      // The hard limit drops as well, and an unprivileged process cannot raise it again, so this
      // must stay in the child.
      const rlimit limit{512, 512};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      TempOutput out;
      if (!out.create(path("out"), kProgram)) return 11;
      (void)write_through_stream(out, Bytes(c.byte_count, 0x5A));
      // The write result is ignored because it differs between the two cases; what counts is that
      // commit refuses in both.
      return out.commit() ? 12 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 not created, 12 commit succeeded";
    EXPECT_EQ(files(), Names{"out"});
    EXPECT_EQ(test::read_file(dir_ / "out"), kOld);
  }
}

TEST_F(TempOutputTest, FailuresToCreateOrRename) {
  TempOutput missing;
  EXPECT_FALSE(missing.create(path("nope/out"), kProgram));
  // The requested name is kept even though creation failed, while descriptor, stream and commit
  // all report failure.
  EXPECT_EQ(missing.name(), path("nope/out"));
  EXPECT_EQ(missing.fd(), -1);
  EXPECT_EQ(missing.stream("w+b"), nullptr);
  EXPECT_FALSE(missing.commit());

  // A folder cannot be replaced by a file.
  fs::create_directory(dir_ / "out");
  test::write_file(dir_ / "out/inside", kOld);
  TempOutput onto_folder;
  // Creation succeeds because the temporary file stands beside the folder; the failure comes only
  // when commit tries to put a file in the folder's place.
  ASSERT_TRUE(onto_folder.create(path("out"), kProgram));
  ASSERT_TRUE(write_through_fd(onto_folder, kNew));
  EXPECT_FALSE(onto_folder.commit());
  // onto_folder is still in scope here, so the failed commit itself must have removed the
  // temporary file, not the destructor.
  EXPECT_EQ(files(), (Names{"out/", "out/inside"}));
}

TEST_F(TempOutputTest, AStreamIsGivenOnce) {
  TempOutput out;
  ASSERT_TRUE(out.create(path("out"), kProgram));
  std::FILE* stream = out.stream("w+b");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fileno(stream), out.fd());
  EXPECT_EQ(out.stream("w+b"), nullptr);
  ASSERT_GE(std::fputs("read back", stream), 0);
  // An update stream needs a flush or a reposition between writing and reading; rewind does both.
  std::rewind(stream);
  // Nine characters are read into ten zeroed bytes, so the text stays terminated for the
  // comparison.
  char text[10] = {};
  EXPECT_EQ(std::fread(text, 1, 9, stream), 9u);
  EXPECT_STREQ(text, "read back");
  EXPECT_TRUE(out.commit());
  EXPECT_EQ(test::read_text(dir_ / "out"), "read back");
}

TEST_F(TempOutputTest, WithoutACommitTheNameKeepsWhatItHad) {
  const struct {
    const char* name;
    bool existing, by_stream, discard;
  } kCases[] = {
      {"discard, no file before", false, false, true},
      {"discard over a file", true, false, true},
      {"discard after a stream", true, true, true},
      {"destroyed, no file before", false, true, false},
      {"destroyed over a file", true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir d;
    if (c.existing) test::write_file(d / "out", kOld);
    {
      // The inner scope makes the destructor run before the folder is listed, which is what the
      // "destroyed" cases test.
      TempOutput out;
      ASSERT_TRUE(out.create((d / "out").string(), kProgram));
      ASSERT_TRUE(c.by_stream ? write_through_stream(out, kNew) : write_through_fd(out, kNew));
      if (c.discard) {
        out.discard();
        EXPECT_EQ(out.fd(), -1);
        EXPECT_FALSE(out.commit()) << "nothing left to commit";
      }
    }
    EXPECT_EQ(list_tree(d.path()), c.existing ? Names{"out"} : Names{});
    if (c.existing) {
      EXPECT_EQ(test::read_file(d / "out"), kOld);
    }
  }
}

TEST_F(TempOutputTest, ReusedForAnotherName) {
  TempOutput out;
  ASSERT_TRUE(out.create(path("a"), kProgram));
  ASSERT_TRUE(out.create(path("b"), kProgram)) << "drops the first temporary file";
  ASSERT_TRUE(write_through_fd(out, kNew));
  EXPECT_TRUE(out.commit());
  ASSERT_TRUE(out.create(path("c"), kProgram));
  ASSERT_TRUE(write_through_stream(out, kOld));
  EXPECT_TRUE(out.commit());
  // "a" is absent because its temporary file was dropped without a commit, while one object served
  // both "b" and "c".
  EXPECT_EQ(files(), (Names{"b", "c"}));
  EXPECT_EQ(test::read_file(dir_ / "c"), kOld);
}

// The child installs the handlers, leaves committed, discarded and live temporary files
// (more live ones than any program holds) and raises the signal at itself.
TEST_F(TempOutputTest, ASignalRemovesEveryLiveTemporaryFileAndEndsTheProgram) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const test::TempDir d;
    test::write_file(d / "kept", kOld);
    const int status = in_child([&] {
      // Installed twice on purpose: the second call must leave the signal still removing the files
      // and ending the program.
      install_cleanup_handlers();
      install_cleanup_handlers();
      TempOutput committed, discarded;
      if (!committed.create((d / "done").string(), kProgram) ||
          !write_through_fd(committed, kNew) || !committed.commit())
        return 10;
      if (!discarded.create((d / "dropped").string(), kProgram)) return 11;
      discarded.discard();
      // Held by pointer, so each TempOutput stays at its address while the vector grows.
      std::vector<std::unique_ptr<TempOutput>> live;
      for (int i = 0; i < 40; ++i) {
        live.push_back(std::make_unique<TempOutput>());
        TempOutput& out = *live.back();
        // All forty share one output name, so their temporary names must differ for them to exist
        // side by side.
        if (!out.create((d / "kept").string(), kProgram)) return 12;
        // Half of them hold their bytes in a stream buffer.
        if (!(i % 2 == 0 ? write_through_fd(out, kNew) : write_through_stream(out, kNew)))
          return 13;
      }
      // 42 is "done", "kept" and the 40 live temporary files; the discarded one must already be
      // gone.
      if (list_tree(d.path()).size() != 42) return 14;
      raise(signal_number);
      return 15;  // still running
    });
    // Death by the signal itself is required; a handler that cleaned up and then called exit would
    // fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(list_tree(d.path()), (Names{"done", "kept"}));
    EXPECT_EQ(test::read_file(d / "kept"), kOld);
    EXPECT_EQ(test::read_file(d / "done"), kNew);
  }
}

// A program started with SIGHUP ignored, as under nohup, must keep running: installing the
// handlers leaves that setting alone, so the raise has no effect and the commit still succeeds.
TEST_F(TempOutputTest, ASignalIgnoredFromTheStartStaysIgnored) {
  const int status = in_child([&] {
    signal(SIGHUP, SIG_IGN);
    install_cleanup_handlers();
    TempOutput out;
    if (!out.create(path("out"), kProgram) || !write_through_fd(out, kNew)) return 10;
    raise(SIGHUP);
    return out.commit() ? 0 : 11;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(files(), Names{"out"});
}

}  // namespace
}  // namespace tavik
