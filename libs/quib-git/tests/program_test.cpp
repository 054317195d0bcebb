// The git program side of the library: the availability check, the phrase table (through a fake
// git where real git cannot be made to print the text), and push, pull, clone, branches, commit
// and credentials against real repositories with a local bare origin.
#include "git_fixture.hpp"
#include "quib/codec/codec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quib::git {
namespace {

using namespace test_support;

template <class U>
std::string value_text(const U& result) {
  return codec::to_json_value(result).dump();
}

// A repository `w` on main with a bare `origin.git` that already has its commit.
struct WithOrigin {
  TempDir temp;
  fs::path w = temp / "w";
  WithOrigin() {
    sh(temp.path(), "git init -q --bare -b main origin.git");
    make_repo(w, {{"quib.a.yaml", "a\n"}});
    sh(w, "git remote add origin ../origin.git && git push -q origin main");
  }
  // Another clone pushes a commit to origin.
  void advance_origin(const std::string& file) {
    sh(temp / ("other-" + file),
       "git clone -q ../origin.git . && echo x > " + file + " && git add . && git commit -qm o && git push -q origin main");
  }
};

TEST(GitProgram, GitThatCannotRunGivesOnlyTheNotFoundText) {
  TempDir temp;
  const GitRunner missing("quib-no-such-git");
  const std::string text = "'git' not found. Please ensure it's installed and available in $PATH";
  EXPECT_EQ(git_fetch_all(missing, temp.path()).error().message(), text);
  EXPECT_EQ(git_reset_changes(missing, temp.path()).error().message(), text);
  EXPECT_EQ(git_checkout_branch(missing, temp.path(), "x", false).error().message(), text);
  EXPECT_EQ(git_add_credential(missing, "https://h/", "u", "p").error().message(), text);
  // Clone has made the parent directory by then.
  EXPECT_EQ(git_clone(missing, "https://h/r.git", temp / "made/r").error().message(), text);
  EXPECT_TRUE(fs::is_directory(temp / "made"));

  // The real program, with nothing on PATH.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (temp / "empty-bin").c_str(), 1);
  auto result = git_fetch_all(GitRunner(), temp.path());
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(result.error().message(), text);
}

TEST(GitProgram, PhrasesDecideTheOutcomeInAnyLetterCase) {
  WithOrigin repo;
  struct Row {
    std::string script;  // the fake git's behaviour for the push
    std::string result;  // the result's JSON value or the error text
  };
  const Row rows[] = {
      {"echo ' ! [rejected]' ; echo 'fatal: Authentication failed for x' >&2; exit 1",
       R"({"error":" ! [rejected]\nfatal: Authentication failed for x\n","type":"needs_credentials","url":"../origin.git"})"},
      {"echo ' ! [rejected] main' >&2; exit 1", "Git error: Failed to push:  ! [rejected] main\n"},
      {"echo 'fatal: could not read Username' >&2; exit 128",
       R"({"error":null,"type":"needs_credentials","url":"../origin.git"})"},
      {"printf 'fatal: unable to ' ; echo 'access' >&2; exit 128",
       R"({"error":"fatal: unable to access\n","type":"needs_credentials","url":"../origin.git"})"},
      {"echo 'Everything up-to-date' >&2", R"({"type":"up_to_date"})"},
      {"echo 'Everything up to date' >&2", R"({"message":"Pushed to origin/main","type":"success"})"},
      {"printf 'remote: \\377 https://u:secret@h/x' >&2; exit 1",
       "Git error: Failed to push: remote: \xEF\xBF\xBD https://u:***@h/x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    GitRunner fake(fake_git(repo.temp.path(), row.script).string());
    auto pushed = git_push(fake, repo.w);
    EXPECT_EQ(pushed ? value_text(*pushed) : pushed.error().message(), row.result);
  }

  // A fetch that prints "could not read" asks for credentials even when it exits with 0.
  GitRunner fetch_says(fake_git(repo.temp.path(), "echo 'could NOT read Password'").string());
  EXPECT_EQ(value_text(*git_pull(fetch_says, repo.w)),
            R"({"error":null,"type":"needs_credentials","url":"../origin.git"})");
  // The merge step's refusal to fast-forward, in git's capitals.
  GitRunner merge_says(fake_git(repo.temp.path(),
                                "case \"$3\" in merge) echo 'fatal: Not possible to fast-forward, aborting.' >&2; exit 128;; esac")
                           .string());
  EXPECT_EQ(value_text(*git_pull(merge_says, repo.w)),
            R"({"branch":"main","remote":"origin","type":"diverged"})");
  GitRunner clone_says(fake_git(repo.temp.path(), "echo 'Authentication failed' >&2; exit 128").string());
  EXPECT_EQ(value_text(*git_clone(clone_says, "https://u:pw@h/r.git", repo.temp / "c")),
            R"({"error":"Authentication failed\n","type":"needs_credentials","url":"https://u:***@h/r.git"})");
}

TEST(GitProgram, PushAndPullAgainstALocalBareOrigin) {
  WithOrigin repo;
  const GitRunner git;
  sh(repo.w, "echo b > quib.b.yaml && git add . && git commit -qm b");
  EXPECT_EQ(value_text(*git_push(git, repo.w)), R"({"message":"Pushed to origin/main","type":"success"})");
  EXPECT_EQ(value_text(*git_push(git, repo.w)), R"({"type":"up_to_date"})");

  EXPECT_EQ(value_text(*git_pull(git, repo.w)), R"({"type":"up_to_date"})");
  repo.advance_origin("one");
  EXPECT_EQ(value_text(*git_pull(git, repo.w)), R"({"message":"Pulled from origin/main","type":"success"})");
  EXPECT_TRUE(fs::exists(repo.w / "one"));

  // Local changes under the directory stop the pull before git runs.
  write_file(repo.w / "sub/untracked", "u");
  EXPECT_EQ(value_text(*git_pull(git, repo.w)), R"({"type":"uncommitted_changes"})");
  fs::remove_all(repo.w / "sub");

  repo.advance_origin("two");
  sh(repo.w, "echo mine > mine && git add mine && git commit -qm mine");
  EXPECT_EQ(value_text(*git_pull(git, repo.w)), R"({"branch":"main","remote":"origin","type":"diverged"})");
  EXPECT_EQ(value_text(*git_pull_merge(git, repo.w, "origin", "main")),
            R"({"message":"Merged from origin/main","type":"success"})");
  EXPECT_TRUE(fs::exists(repo.w / "two"));

  sh(repo.w, "echo local > local && git add local && git commit -qm local");
  EXPECT_EQ(value_text(*git_pull_force_reset(git, repo.w, "origin", "main")),
            R"({"message":"Reset to origin/main","type":"success"})");
  EXPECT_FALSE(fs::exists(repo.w / "local"));
  auto misspelt = git_pull_force_reset(git, repo.w, "orign", "main");
  ASSERT_FALSE(misspelt);
  EXPECT_TRUE(misspelt.error().message().starts_with("Git error: Failed to fetch: fatal:"))
      << misspelt.error().message();

  ASSERT_TRUE(git_fetch_all(git, repo.w));

  // Both sides change the same line: git's conflict report gives the conflict text.
  sh(repo.temp / "other-one", "git pull -q origin main && echo theirs > quib.a.yaml && "
                              "git commit -qam theirs && git push -q origin main");
  sh(repo.w, "echo ours > quib.a.yaml && git commit -qam ours");
  EXPECT_EQ(git_pull_merge(git, repo.w, "origin", "main").error().message(),
            "Git error: Merge conflicts detected. Please resolve them manually.");
}

TEST(GitProgram, RemoteChoiceAndOptionLikeValues) {
  TempDir temp;
  const GitRunner git;
  sh(temp.path(), "git init -q --bare -b main up.git");
  make_repo(temp / "w", {{"f", "1"}});
  const fs::path w = temp / "w";

  EXPECT_EQ(git_push(git, w).error().message(), "No default remote found");
  sh(w, "git remote add a ../up.git && git remote add b ../up.git");
  EXPECT_EQ(git_pull(git, w).error().message(), "No default remote found");
  sh(w, "git remote remove a && git remote remove b && git remote add upstream ../up.git");
  EXPECT_EQ(value_text(*git_push(git, w)), R"({"message":"Pushed to upstream/main","type":"success"})");
  sh(w, "git remote add origin ../up.git");
  EXPECT_EQ(value_text(*git_pull(git, w)), R"({"type":"up_to_date"})");
  // Push follows the configuration: the branch's pushRemote first.
  sh(w, "git remote add third ../up.git && git config branch.main.remote origin && "
        "git config remote.pushDefault upstream && git config branch.main.pushRemote third && "
        "echo 2 > f && git commit -qam two");
  EXPECT_EQ(value_text(*git_push(git, w)), R"({"message":"Pushed to third/main","type":"success"})");
  sh(w, "git config branch.main.pushRemote nowhere");
  EXPECT_TRUE(git_push(git, w).error().message().starts_with("Git error: "));

  // A remote or branch that reads as an option never reaches git.
  sh(w, "git config --unset branch.main.pushRemote && git config --unset remote.pushDefault && "
        "git config --unset branch.main.remote && git remote remove origin && "
        "git remote remove upstream && git remote remove third && "
        "git config remote.--upload-pack=x.url ../up.git");
  EXPECT_EQ(git_push(git, w).error().message(),
            "Git error: Remote name must not begin with '-': --upload-pack=x");
  EXPECT_EQ(git_pull_force_reset(git, w, "--upload-pack=touch pwned", "main").error().message(),
            "Git error: Remote name must not begin with '-': --upload-pack=touch pwned");
  EXPECT_EQ(git_clone(git, "--upload-pack=touch pwned", temp / "c").error().message(),
            "Git error: Repository URL must not begin with '-': --upload-pack=touch pwned");
  EXPECT_EQ(git_checkout_branch(git, w, "origin/--orphan=x", false).error().message(),
            "Git error: Branch name must not begin with '-': --orphan=x");
  EXPECT_FALSE(fs::exists(w / "pwned"));
}

TEST(GitProgram, BranchesAndMergeConflicts) {
  TempDir temp;
  const GitRunner git;
  make_repo(temp.path(), {{"f", "base\n"}});
  ASSERT_TRUE(git_create_branch(git, temp.path(), "feature", std::nullopt));
  EXPECT_EQ(*git_checkout_branch(git, temp.path(), "origin/origin/feature", false), "feature");
  sh(temp.path(), "echo feature > f && git commit -qam f");
  EXPECT_EQ(*git_checkout_branch(git, temp.path(), "main", true), "main");
  ASSERT_TRUE(git_create_branch(git, temp.path(), "from-feature", "feature"));
  EXPECT_EQ(sh(temp.path(), "git rev-parse from-feature"), sh(temp.path(), "git rev-parse feature"));
  EXPECT_EQ(value_text(*git_delete_branch(git, temp.path(), "feature", false)), R"({"type":"not_fully_merged"})");
  auto deleted = git_delete_branch(git, temp.path(), "from-feature", true);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(std::get<GitSuccess>(*deleted).message.starts_with("Deleted branch from-feature"));
  ASSERT_TRUE(git_rename_branch(git, temp.path(), "feature", "renamed"));

  // A real conflict is reported as one; a branch whose name holds the word is not a conflict.
  sh(temp.path(), "echo main > f && git commit -qam m");
  EXPECT_EQ(git_merge_branch(git, temp.path(), "renamed").error().message(),
            "Git error: Merge conflicts detected. Please resolve them manually.");
  sh(temp.path(), "git merge --abort");
  auto missing = git_merge_branch(git, temp.path(), "no-conflict-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Git error: Failed to merge: merge: no-conflict-here"))
      << missing.error().message();
  EXPECT_EQ(git_checkout_branch(git, temp.path(), "nope", false).error().message(),
            "Git error: Failed to checkout: error: pathspec 'nope' did not match any file(s) known to git");

  EXPECT_FALSE(reports_merge_conflict("merge: CONFLICT - not something we can merge"));
  EXPECT_TRUE(reports_merge_conflict("Auto-merging f\nCONFLICT (content): Merge conflict in f\n"));
}

TEST(GitProgram, CommitTakesOnlyWhatIsStagedUnderTheDirectory) {
  TempDir temp;
  const GitRunner git;
  make_repo(temp.path(), {{"w/keep", "k"}, {"side/s", "s"}});
  EXPECT_EQ(git_commit_staged(git, temp / "w", "nothing").error().message(),
            "Git error: No staged changes to commit");
  write_file(temp / "w/with blank.yaml", "1");
  write_file(temp / "w/star*.yaml", "2");
  write_file(temp / "w/stark.yaml", "unstaged sibling the wildcard would match");
  write_file(temp / "side/s", "changed");
  sh(temp.path(), "git add 'w/with blank.yaml' 'w/star*.yaml' side/s");
  ASSERT_TRUE(git_commit_staged(git, temp / "w", "\nTwo files\n"));
  EXPECT_EQ(sh(temp.path(), "git log -1 --format=%s"), "Two files\n");
  EXPECT_EQ(sh(temp.path(), "git show --name-only --format= HEAD"),
            "w/star*.yaml\nw/with blank.yaml\n");
  EXPECT_EQ(sh(temp.path(), "git status --porcelain"), "M  side/s\n?? w/stark.yaml\n");
  EXPECT_EQ(git_commit_staged(git, temp / "w", "again").error().message(),
            "Git error: No staged changes to commit");
}

// A NUL byte would cut git's argument short ("victim\0-other" deleted victim): every value from
// the front end that holds one is refused before git runs, and the repository stays as it was.
TEST(GitProgram, ValuesHoldingNulNeverReachGit) {
  WithOrigin repo;
  const GitRunner git;
  const fs::path& w = repo.w;
  sh(w, "git branch victim && git branch new && git branch -D new && echo staged > s && git add s");
  auto state = [&] { return sh(w, "git for-each-ref && git status --porcelain && git rev-parse HEAD"); };
  const std::string before = state();
  auto nul = [](std::string_view a, std::string_view b) { return std::string(a) + '\0' + std::string(b); };
  const std::string refused = "an argument holds a NUL byte, which would cut it short";

  const struct {
    const char* name;
    std::string error;
  } rows[] = {
      {"delete", git_delete_branch(git, w, nul("victim", "-other"), true).error().message()},
      {"create", git_create_branch(git, w, nul("new", "evil"), std::nullopt).error().message()},
      {"base", git_create_branch(git, w, "new", nul("main", "x")).error().message()},
      {"checkout", git_checkout_branch(git, w, nul("victim", "x"), false).error().message()},
      {"rename", git_rename_branch(git, w, "victim", nul("new", "x")).error().message()},
      {"merge", git_merge_branch(git, w, nul("victim", "x")).error().message()},
      {"pull remote", git_pull_merge(git, w, nul("origin", "x"), "main").error().message()},
      {"reset remote", git_pull_force_reset(git, w, nul("origin", "x"), "main").error().message()},
      {"remote branch", git_delete_remote_branch(git, w, nul("main", "x")).error().message()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.error.starts_with("Git error: failed to run git ")) << row.error;
    EXPECT_TRUE(row.error.ends_with(refused)) << row.error;
  }
  EXPECT_EQ(git_commit_staged(git, w, nul("a", "b")).error().message(),
            "Git error: The commit message holds a NUL byte, which git does not allow");
  EXPECT_EQ(state(), before);
}

// Past 128 KiB an argument is "Argument list too long": the message goes through standard input.
TEST(GitProgram, ALongCommitMessageCommitsWhole) {
  TempDir temp;
  make_repo(temp.path(), {{"f", "1\n"}});
  std::string message = "Subject\n\n";
  for (int line = 0; message.size() < 300 * 1024; ++line) {
    message += "line " + std::to_string(line) + " of a long body\n";
  }
  sh(temp.path(), "echo 2 > f && git add f");
  auto committed = git_commit_staged(GitRunner(), temp.path(), message);
  ASSERT_TRUE(committed) << committed.error().message();
  const std::string raw = sh(temp.path(), "git cat-file commit HEAD");
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), message);
}

TEST(GitProgram, ResetChangesAndCredentials) {
  TempDir temp;
  const GitRunner git;
  make_repo(temp.path(), {{"f", "1\n"}});
  write_file(temp / "f", "2\n");
  write_file(temp / "untracked", "u");
  ASSERT_TRUE(git_reset_changes(git, temp.path()));
  EXPECT_EQ(read_file(temp / "f"), "1\n");
  EXPECT_TRUE(fs::exists(temp / "untracked"));
  auto failed = git_reset_changes(git, temp / "..");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Git error: Failed to reset: fatal:"));

  struct Row {
    std::string url, user, password, text;
  };
  const Row rows[] = {
      {"https://Example.COM:8443///a/b.git", "u", "p=w d",
       "protocol=https\nhost=example.com\npath=a/b.git\nusername=u\npassword=p=w d\n\n"},
      {"https://h", "u", "p", "protocol=https\nhost=h\npath=\nusername=u\npassword=p\n\n"},
      {"ssh://git@h:22", "u", "p", "protocol=ssh\nhost=h\nusername=u\npassword=p\n\n"},
      {"https://h/x", "u\nhost=evil", "p", "Git error: Credential values must not contain a carriage return, a line feed or a NUL character"},
      {"https://h/x", "u", std::string("p\0q", 3), "Git error: Credential values must not contain a carriage return, a line feed or a NUL character"},
      {"https://h/x\r", "u", "p", "Git error: Credential values must not contain a carriage return, a line feed or a NUL character"},
      {"file:///tmp/r", "u", "p", "Git error: Remote url file:///tmp/r has no host to store a credential for"},
      {"no url", "u", "p", "Git error: Failed to parse remote url no url: relative URL without a base"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto text = credential_description(row.url, row.user, row.password);
    EXPECT_EQ(text ? *text : text.error().message(), row.text);
  }

  // Approval reaches git's configured store.
  const fs::path store = temp / "store";
  sh(temp.path(), "git config --global credential.helper 'store --file " + store.string() + "'");
  ASSERT_TRUE(git_add_credential(git, "https://host.example/repo.git", "me", "s3cret"));
  EXPECT_EQ(read_file(store), "https://me:s3cret@host.example\n");
  sh(temp.path(), "git config --global --unset credential.helper");
}

// Hosts as the URL Standard writes them: one spelling per host in the credential store.
TEST(GitProgram, CredentialHostsInTheirNormalisedForm) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://bücher.example/r", "xn--bcher-kva.example"},
      {"https://BÜCHER.Example/r", "xn--bcher-kva.example"},
      {"https://b%C3%BCcher.example/r", "xn--bcher-kva.example"},
      {"https://Ｅｘａｍｐｌｅ.com/r", "example.com"},
      {"https://faß.de/r", "xn--fa-hia.de"},
      {"https://☃.net/r", "xn--n3h.net"},
      {"https://-x.bücher.example/r", "-x.xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/r", "xn--bcher-kva.example"},
      {"http://ex%41mple.com/r", "example.com"},
      {"http://0x7f.1/r", "127.0.0.1"},
      {"http://2130706433/r", "127.0.0.1"},
      {"http://0177.0.0.01./r", "127.0.0.1"},
      {"http://1.2.0xffff/r", "1.2.255.255"},
      {"http://[0:0:0:0:0:0:0:1]:8080/r", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/r", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:1.2.3.4]/r", "[::ffff:102:304]"},
      {"https://h:0443/r", "h"},
      {"ssh://git@Höst/r", "H%C3%B6st"},
      {"https://1.2.3.256/r", "Git error: Failed to parse remote url https://1.2.3.256/r: invalid IPv4 address"},
      {"https://1.2.3.4.5/r", "Git error: Failed to parse remote url https://1.2.3.4.5/r: invalid IPv4 address"},
      {"https://a.0x/r", "Git error: Failed to parse remote url https://a.0x/r: invalid IPv4 address"},
      {"https://xn--a.example/r",
       "Git error: Failed to parse remote url https://xn--a.example/r: invalid international domain name"},
      {"https://a%2Fb/r", "Git error: Failed to parse remote url https://a%2Fb/r: invalid domain character"},
      {"https://a%ff/r", "Git error: Failed to parse remote url https://a%ff/r: invalid international domain name"},
      {"https://[1::2::3]/r", "Git error: Failed to parse remote url https://[1::2::3]/r: invalid IPv6 address"},
      {"https://h:65536/r", "Git error: Failed to parse remote url https://h:65536/r: invalid port number"},
      {"ssh://h^x/r", "Git error: Failed to parse remote url ssh://h^x/r: invalid domain character"},
      {"file://localhost/r", "Git error: Remote url file://localhost/r has no host to store a credential for"},
  };
  for (const auto& [url, host] : rows) {
    SCOPED_TRACE(url);
    auto text = credential_description(url, "u", "p");
    if (!text) {
      EXPECT_EQ(text.error().message(), host);
      continue;
    }
    const std::size_t start = text->find("\nhost=") + 6;
    EXPECT_EQ(text->substr(start, text->find('\n', start) - start), host);
  }

  // Git's store hands the credential back for the host in that form.
  TempDir temp;
  const fs::path store = temp / "store";
  sh(temp.path(), "git config --global credential.helper 'store --file " + store.string() + "'");
  ASSERT_TRUE(git_add_credential(GitRunner(), "https://bücher.example/repo.git", "me", "s3cret"));
  EXPECT_EQ(read_file(store), "https://me:s3cret@xn--bcher-kva.example\n");
  EXPECT_EQ(sh(temp.path(), "printf 'url=https://xn--bcher-kva.example/repo.git\\n\\n' | "
                            "GIT_TERMINAL_PROMPT=0 git credential fill"),
            "protocol=https\nhost=xn--bcher-kva.example\nusername=me\npassword=s3cret\n");
  sh(temp.path(), "git config --global --unset credential.helper");
}

TEST(GitProgram, CloneIntoMissingParents) {
  WithOrigin repo;
  auto cloned = git_clone(GitRunner(), (repo.temp / "origin.git").string(), repo.temp / "x/y/clone");
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(value_text(*cloned), R"({"type":"success"})");
  EXPECT_EQ(read_file(repo.temp / "x/y/clone/quib.a.yaml"), "a\n");
  EXPECT_EQ(git_clone(GitRunner(), "x", fs::path("/")).error().message(), "Git error: Invalid clone directory");
}

// A port on 127.0.0.1 that never accepts: the kernel completes a client's connection, and
// nobody answers it.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }
  // Whether a client's connection waits to be accepted, within 30 s.
  bool connected() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 30000) > 0;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A clone stopped half way, its remote never answering, leaves no directory behind: git is let
// remove what it made, as on a Ctrl-C.
TEST(GitProgram, AStoppedCloneLeavesNoDirectory) {
  TempDir temp;
  const SilentPort silent;
  const fs::path made = temp / "c";
  GitRunner runner;
  std::thread stopper([&] {
    // Once git has made the repository and asks the remote.
    if (silent.connected()) {
      for (int i = 0; i < 6000 && !fs::exists(made / ".git"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.stop();
  });
  auto cloned = git_clone(runner, "http://127.0.0.1:" + std::to_string(silent.port()) + "/r.git", made);
  stopper.join();
  ASSERT_FALSE(cloned);
  EXPECT_FALSE(fs::exists(made)) << "a half-made clone was left";
}

TEST(GitProgram, MaskedUrlCredentials) {
  const std::pair<std::string, std::string> rows[] = {
      {"fatal: unable to access 'https://user:pa:ss@h.example/r.git/': x",
       "fatal: unable to access 'https://user:***@h.example/r.git/': x"},
      {"https://user@h/ and http://a:b@c", "https://user@h/ and http://a:***@c"},
      {"no urls here", "no urls here"},
      {"ssh://git@h:22/x", "ssh://git@h:22/x"},
  };
  for (const auto& [text, masked] : rows) EXPECT_EQ(mask_url_credentials(text), masked);
}

}  // namespace
}  // namespace quib::git
