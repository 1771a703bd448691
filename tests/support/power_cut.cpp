/*
 * Rebuilds what could be left on disk if the power failed at a chosen point of a traced run.
 * snapshot takes the files before the run, and strace with strace_arguments logs the calls, which
 * read_strace_log replays through Replay into a Record of ordered steps. cut_points picks the
 * places to cut, cut_state applies the steps before a cut and keeps or drops those that no later
 * sync covers, as the Fate says, and materialize writes the result to a folder. Steps refer to
 * file contents by inode number, so contents follow a file through renames.
 */
#include "support/power_cut.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace test_support::power_cut {
namespace {

namespace fs = std::filesystem;

// The unit, in bytes, in which cut_state loses or tears parts of a larger write.
constexpr std::size_t k_block = 512;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// strace -xx shows every string as "\x2f\x74…".
std::string unhex(const std::string& quoted) {
  // A pointer that strace could not show as a string, such as NULL, has no opening quote and ends
  // the replay with an exception. So does a shortened string, since replaying part of a write
  // would give wrong file contents.
  if (quoted.size() < 2 || quoted.front() != '"') throw std::runtime_error("not a string: " + quoted);
  if (quoted.size() > 2 && quoted.ends_with("...")) throw std::runtime_error("a string cut short by strace");
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size();) {
    if (quoted[i] == '\\' && quoted[i + 1] == 'x') {
      // Four characters make one byte: "\x2f\x74" gives "/t".
      out.push_back(static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
      i += 4;
    } else {
      out.push_back(quoted[i]);
      ++i;
    }
  }
  return out;
}

// The arguments of a call, split at the commas outside strings and brackets.
std::vector<std::string> split_arguments(const std::string& text) {
  // For example, 5, [{iov_base="\x61", iov_len=1}], 1 gives three parts, because the comma inside
  // the brackets is at depth 2.
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      current.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        // An escaped character is taken together with its backslash, so an escaped quote does not
        // end the string.
        current.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '}' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current.push_back(c);
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// "[123] => [456]" or "[123]": 123; "NULL": nullopt.
std::optional<std::uint64_t> bracketed(const std::string& text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  // stoull stops at the first character that is no digit, so the closing bracket and the value
  // after "=>" are ignored; the value before the call is the one wanted.
  return std::stoull(text.substr(1));
}

std::string parent_of(const std::string& rel) {
  // "a/b/c" gives "a/b"; a name directly under the root gives the empty string.
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// What a name stands for. inode is an index into the vector of contents; for a folder it is 0 and
// has no meaning.
struct Node {
  bool folder = false;
  std::size_t inode = 0;
};

// The file system as the running process saw it, and the steps it took.
class Replay {
 public:
  Replay(const fs::path& root, const fs::path& cwd, const Record& before) : cwd_(cwd), record_(before) {
    // Paths in the log are spelled as the process passed them, so the root is kept both as given
    // and with its symbolic links resolved.
    roots_.insert(root.string());
    std::error_code ec;
    roots_.insert(fs::canonical(root, ec).string());
    std::size_t inode = 0;
    for (const auto& [name, bytes] : before.files) {
      // Files of the snapshot get inode numbers 0, 1, 2 and so on in the order of Record::files.
      // cut_state numbers them again in the same way, so the two loops must stay alike.
      names_[name] = {false, inode++};
      contents_.push_back(bytes);
    }
    for (const std::string& folder : before.folders) names_[folder] = {true, 0};
    record_.inodes = contents_.size();
  }

  // Takes one line of the log, "pid text". It joins calls that strace split in two, sorts out
  // which process made them, and passes whole calls of the main process and its threads to handle.
  void line(const std::string& raw) {
    const auto space = raw.find(' ');
    if (space == std::string::npos) return;
    const long pid = std::stol(raw.substr(0, space));
    // strace pads short process IDs.
    std::string text = raw.substr(raw.find_first_not_of(' ', space));
    if (text.starts_with("<... ")) {
      const auto resumed = text.find("resumed>");
      if (resumed == std::string::npos) return;
      // "write(3, "\x61", 1 <unfinished ...>" and later "<... write resumed>) = 1" join to
      // "write(3, "\x61", 1) = 1". The call takes its place in the order of steps where it
      // finished, not where it began.
      text = pending_[pid] + text.substr(resumed + 8);
      pending_.erase(pid);
    } else if (const auto unfinished = text.rfind(" <unfinished ...>"); unfinished != std::string::npos) {
      pending_[pid] = text.substr(0, unfinished);
      return;
    }
    // The first process whose whole call appears in the log is taken as the one to follow.
    if (main_pid_ == 0) main_pid_ = pid;
    if (pid != main_pid_ && !threads_.contains(pid)) {
      // A thread's or a child process's first calls can come before the
      // clone that made it returns: held until it is known which it is.
      if (!children_.contains(pid)) waiting_[pid].push_back(text);
      return;
    }
    handle(text);
  }

  // Moves the record out, so the object must not be used after this call.
  Record take() {
    record_.inodes = contents_.size();
    return std::move(record_);
  }

 private:
  void handle(const std::string& text) {
    // "name(arguments) = result", with spaces before the "=" after a short call.
    const auto open = text.find('(');
    // The last " = " is the one before the result; quoted strings cannot contain it, as strace
    // writes them in hex.
    const auto equals = text.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos || equals < open) return;
    const auto close = text.find_last_not_of(' ', equals);
    if (close == std::string::npos || text[close] != ')' || close < open) return;
    const std::string name = text.substr(0, open);
    const std::string result = text.substr(equals + 3);
    // A failed call ("-1 ENOENT ...") or one without a known result ("?") changed nothing that can
    // be replayed.
    if (result.starts_with("-") || result.starts_with("?")) return;
    const long long ret = std::stoll(result);
    call(name, split_arguments(text.substr(open + 1, close - open - 1)), ret);
  }

  // An open descriptor under the root. The inode is fixed when it is opened, so writes still reach
  // the right contents after the file is renamed or unlinked.
  struct Fd {
    std::string name;
    bool folder = false;
    std::size_t inode = 0;
    std::uint64_t position = 0;
  };

  // `path` relative to the root, or nullopt when it lies elsewhere.
  std::optional<std::string> relative(const std::string& path, const std::string& dirfd) {
    fs::path full = path;
    if (full.is_relative()) {
      if (dirfd != "AT_FDCWD") {
        const auto fd = fds_.find(std::stoi(dirfd));
        if (fd == fds_.end()) return std::nullopt;
        full = fs::path(*roots_.begin()) / fd->second.name / full;
      } else {
        full = cwd_ / full;
      }
    }
    // Normalising works on the text alone, because the paths may no longer exist when the log is
    // replayed.
    const std::string normal = full.lexically_normal().string();
    for (const std::string& root : roots_) {
      if (normal == root) return std::string();
      // The added slash keeps a neighbour out: with the root /tmp/a, /tmp/ab/x does not match,
      // while /tmp/a/x gives "x".
      if (normal.starts_with(root + "/")) return normal.substr(root.size() + 1);
    }
    return std::nullopt;
  }

  void add(Step step) { record_.steps.push_back(std::move(step)); }

  // Applies the bytes to the replayed contents as well as recording the step: later copies and
  // clones show no data in the log, so their bytes are taken from contents_.
  void write(Fd& fd, std::uint64_t offset, std::string bytes) {
    std::string& content = contents_[fd.inode];
    // Writing past the end fills the gap with zero bytes, as a sparse file reads. It is also
    // needed because replace throws when the offset is beyond the size.
    if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size());
    content.replace(offset, bytes.size(), bytes);
    {
      Step step;
      step.kind = Step::Kind::write;
      step.inode = fd.inode;
      step.offset = offset;
      step.bytes = std::move(bytes);
      add(std::move(step));
    }
  }

  void opened(const std::string& path, const std::string& dirfd, const std::string& flags, long long fd) {
    const auto rel = relative(path, dirfd);
    if (!rel) return;
    auto node = names_.find(*rel);
    if (node == names_.end()) {
      // Without O_CREAT, a name the replay does not know stays untracked, and later calls on its
      // descriptor find no entry in fds_.
      if (flags.find("O_CREAT") == std::string::npos) return;
      contents_.emplace_back();
      node = names_.emplace(*rel, Node{false, contents_.size() - 1}).first;
      {
      Step step;
      step.kind = Step::Kind::create;
      step.inode = node->second.inode;
      step.name = *rel;
      add(std::move(step));
    }
    } else if (!node->second.folder && flags.find("O_TRUNC") != std::string::npos &&
               !contents_[node->second.inode].empty()) {
      contents_[node->second.inode].clear();
      {
      Step step;
      step.kind = Step::Kind::truncate;
      step.inode = node->second.inode;
      step.offset = 0;
      add(std::move(step));
    }
    }
    fds_[static_cast<int>(fd)] = {*rel, node->second.folder, node->second.inode, 0};
  }

  // Gives nullptr for a descriptor that is not tracked or is a folder, so callers skip files
  // outside the root. The pointer goes into fds_ and holds until that entry is erased.
  Fd* file_fd(const std::string& text) {
    const auto fd = fds_.find(std::stoi(text));
    return fd == fds_.end() || fd->second.folder ? nullptr : &fd->second;
  }

  void renamed(const std::string& from, const std::string& to) {
    const auto old_name = relative(from, "AT_FDCWD");
    const auto new_name = relative(to, "AT_FDCWD");
    if (!old_name || !new_name) return;
    const auto node = names_.find(*old_name);
    if (node == names_.end()) return;
    // Copied first, since erase invalidates the iterator. A file already under the new name loses
    // that name, but its contents keep their index for descriptors still open on it.
    const Node moved = node->second;
    names_.erase(node);
    names_[*new_name] = moved;
    {
      Step step;
      step.kind = Step::Kind::rename;
      step.name = *old_name;
      step.other = *new_name;
      add(std::move(step));
    }
  }

  void removed(const std::string& path, bool folder) {
    const auto rel = relative(path, "AT_FDCWD");
    // A name outside the root or unknown to the replay gives no step. The contents stay in
    // contents_, so inode numbers are never reused.
    if (!rel || names_.erase(*rel) == 0) return;
    {
      Step step;
      step.kind = folder ? Step::Kind::rmdir : Step::Kind::unlink;
      step.name = *rel;
      add(std::move(step));
    }
  }

  void call(const std::string& name, const std::vector<std::string>& a, long long ret) {
    if ((name == "clone" || name == "clone3") && !a.empty()) {
      const long child = static_cast<long>(ret);
      // Moved out before the replay below, because a held call can itself be a clone and change
      // waiting_.
      std::vector<std::string> held = std::move(waiting_[child]);
      waiting_.erase(child);
      if (a[0].find("CLONE_THREAD") == std::string::npos) {
        children_.insert(child);  // a process of its own (pgrep): not ours
        return;
      }
      threads_.insert(child);
      // The thread's early calls are replayed now, in their own order, and so come after steps
      // already recorded from other threads.
      for (const std::string& text : held) handle(text);
    } else if (name == "openat" && a.size() >= 3) {
      opened(unhex(a[1]), a[0], a[2], ret);
    } else if (name == "open" && a.size() >= 2) {
      opened(unhex(a[0]), "AT_FDCWD", a[1], ret);
    } else if (name == "creat" && !a.empty()) {
      opened(unhex(a[0]), "AT_FDCWD", "O_CREAT|O_TRUNC", ret);
    } else if (name == "close" && !a.empty()) {
      fds_.erase(std::stoi(a[0]));
    } else if ((name == "dup" || name == "dup2" || name == "dup3") && !a.empty()) {
      if (const auto fd = fds_.find(std::stoi(a[0])); fd != fds_.end()) fds_[static_cast<int>(ret)] = fd->second;
    } else if ((name == "write" || name == "writev") && a.size() >= 2) {
      std::string bytes;
      if (name == "write") {
        bytes = unhex(a[1]);
      } else {
        // [{iov_base="…", iov_len=N}, …]
        for (std::size_t at = 0; (at = a[1].find("iov_base=\"", at)) != std::string::npos;) {
          // With every byte written as \x.., the next quote can only be the closing one. The part
          // passed to unhex includes both quotes.
          const auto end = a[1].find('"', at + 10);
          bytes += unhex(a[1].substr(at + 9, end - at - 8));
          at = end;
        }
      }
      // The result tells how much was really written: a write of 4096 bytes that returned 1000
      // keeps only the first 1000.
      bytes.resize(static_cast<std::size_t>(ret));
      const int number = std::stoi(a[0]);
      if (Fd* fd = file_fd(a[0])) {
        const std::uint64_t at = fd->position;
        fd->position += bytes.size();
        write(*fd, at, std::move(bytes));
      } else if ((number == 1 || number == 2) && !fds_.contains(number)) {
        {
      Step step;
      step.kind = Step::Kind::output;
      step.bytes = std::move(bytes);
      step.fd = number;
      add(std::move(step));
    }
      }
    } else if (name == "pwrite64" && a.size() >= 4) {
      if (Fd* fd = file_fd(a[0])) {
        std::string bytes = unhex(a[1]);
        bytes.resize(static_cast<std::size_t>(ret));
        // pwrite64 has its own offset and leaves the position of the descriptor alone.
        write(*fd, std::stoull(a[3]), std::move(bytes));
      }
    } else if (name == "lseek" && !a.empty()) {
      // lseek returns the resulting offset from the start, so the offset and whence arguments need
      // no reading.
      if (Fd* fd = file_fd(a[0])) fd->position = static_cast<std::uint64_t>(ret);
    } else if (name == "ftruncate" && a.size() >= 2) {
      if (Fd* fd = file_fd(a[0])) {
        // This can also grow the file, with zero bytes; the recorded step carries the new length
        // in offset.
        contents_[fd->inode].resize(std::stoull(a[1]));
        {
      Step step;
      step.kind = Step::Kind::truncate;
      step.inode = fd->inode;
      step.offset = std::stoull(a[1]);
      add(std::move(step));
    }
      }
    } else if (name == "sendfile" && a.size() >= 4) {
      // sendfile names the output first, copy_file_range below the input first. sendfile has no
      // offset for the output, so the descriptor's position is used.
      Fd* out = file_fd(a[0]);
      Fd* in = file_fd(a[1]);
      if (out != nullptr && in != nullptr) copy(*in, bracketed(a[2]), *out, std::nullopt, ret);
    } else if (name == "copy_file_range" && a.size() >= 5) {
      Fd* in = file_fd(a[0]);
      Fd* out = file_fd(a[2]);
      if (out != nullptr && in != nullptr) copy(*in, bracketed(a[1]), *out, bracketed(a[3]), ret);
    } else if (name == "ioctl" && a.size() >= 3 && a[1].find("FICLONE") != std::string::npos) {
      Fd* out = file_fd(a[0]);
      Fd* in = file_fd(a[2]);
      if (out != nullptr && in != nullptr) {
        // A clone replaces the whole file, and is recorded as a truncation to 0 followed by one
        // write of the source's contents.
        contents_[out->inode].clear();
        {
      Step step;
      step.kind = Step::Kind::truncate;
      step.inode = out->inode;
      step.offset = 0;
      add(std::move(step));
    }
        write(*out, 0, contents_[in->inode]);
      }
    } else if (name == "rename" && a.size() >= 2) {
      renamed(unhex(a[0]), unhex(a[1]));
    } else if ((name == "renameat" || name == "renameat2") && a.size() >= 4) {
      renamed(unhex(a[1]), unhex(a[3]));
    } else if (name == "unlink" && !a.empty()) {
      removed(unhex(a[0]), false);
    } else if (name == "unlinkat" && a.size() >= 3) {
      removed(unhex(a[1]), a[2].find("AT_REMOVEDIR") != std::string::npos);
    } else if (name == "rmdir" && !a.empty()) {
      removed(unhex(a[0]), true);
    } else if (name == "mkdir" || name == "mkdirat") {
      const auto rel = name == "mkdir" ? relative(unhex(a.at(0)), "AT_FDCWD") : relative(unhex(a.at(1)), a.at(0));
      if (!rel) return;
      names_[*rel] = {true, 0};
      {
      Step step;
      step.kind = Step::Kind::mkdir;
      step.name = *rel;
      add(std::move(step));
    }
    } else if ((name == "fsync" || name == "fdatasync") && !a.empty()) {
      const auto fd = fds_.find(std::stoi(a[0]));
      // A sync of something that is not tracked gives no step.
      if (fd == fds_.end()) return;
      // Syncing a folder makes its entries sure, syncing a file only its contents; cut_state
      // treats the two apart.
      if (fd->second.folder) {
        {
      Step step;
      step.kind = Step::Kind::sync_dir;
      step.name = fd->second.name;
      add(std::move(step));
    }
      } else {
        {
      Step step;
      step.kind = Step::Kind::sync;
      step.inode = fd->second.inode;
      add(std::move(step));
    }
      }
    }
  }

  // An offset given in the call is used and leaves the descriptor's position alone; without one,
  // the position is used and moved on.
  void copy(Fd& in, std::optional<std::uint64_t> in_at, Fd& out, std::optional<std::uint64_t> out_at,
            long long count) {
    const std::uint64_t from = in_at.value_or(in.position);
    if (!in_at) in.position += static_cast<std::uint64_t>(count);
    const std::string& source = contents_[in.inode];
    // substr throws when the start lies beyond the end, so such a copy gives no bytes.
    std::string bytes = from < source.size() ? source.substr(from, static_cast<std::size_t>(count)) : std::string();
    const std::uint64_t to = out_at.value_or(out.position);
    if (!out_at) out.position += bytes.size();
    write(out, to, std::move(bytes));
  }

  fs::path cwd_;
  std::set<std::string> roots_;
  Record record_;
  std::map<std::string, Node> names_;
  std::vector<std::string> contents_;
  std::map<int, Fd> fds_;
  // The first halves of unfinished calls, by process ID.
  std::map<long, std::string> pending_;
  std::set<long> threads_;
  std::set<long> children_;
  // Whole calls of process IDs not yet known to be a thread or a child process.
  std::map<long, std::vector<std::string>> waiting_;
  long main_pid_ = 0;
};

}  // namespace

std::vector<std::string> strace_arguments(const std::filesystem::path& log) {
  // -f follows threads and children, and -xx writes strings in hex, which the parsing relies on.
  // The large -s keeps written data whole, where strace would otherwise shorten strings. A call
  // that call() is to handle must be in the trace list too.
  return {"-f", "-qq", "-xx", "-s", "16777216", "-e", "signal=none", "-e",
          "trace=openat,open,creat,close,dup,dup2,dup3,write,writev,pwrite64,lseek,ftruncate,sendfile,"
          "copy_file_range,ioctl,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,fsync,fdatasync,"
          "clone,clone3",
          "-o", log.string()};
}

// Must be taken before the traced run starts, since the replay begins from these contents. Names
// are relative to the root.
Record snapshot(const std::filesystem::path& root) {
  Record record;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      record.folders.push_back(rel);
    } else if (entry.is_regular_file()) {
      record.files[rel] = read_all(entry.path());
    }
  }
  return record;
}

Record read_strace_log(const std::filesystem::path& log, const std::filesystem::path& root,
                       const std::filesystem::path& cwd, const Record& before) {
  Replay replay(root, cwd, before);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) replay.line(line);
  return replay.take();
}

// Applies steps 0 to cut - 1 to the snapshot. A step covered by a later sync before the cut is
// always kept; the fate decides about the others. The result depends on the state of the
// generator, so the same state and arguments are needed to get the same cut again.
CutState cut_state(const Record& record, std::size_t cut, Fate fate, std::mt19937_64& random) {
  // Where each inode and folder was last made sure before the cut.
  std::map<std::size_t, std::size_t> inode_sure;
  std::map<std::string, std::size_t> folder_sure;
  for (std::size_t i = 0; i < cut; ++i) {
    const Step& s = record.steps[i];
    // Only the last sync matters, as it covers all earlier steps on the same inode. With a write
    // at step 3 and its sync at step 5, a cut at 6 makes the write sure, but a cut at 5 does not,
    // as the sync has not run.
    if (s.kind == Step::Kind::sync) inode_sure[s.inode] = i;
    if (s.kind == Step::Kind::sync_dir) folder_sure[s.name] = i;
  }
  const auto sure_before = [](const auto& sure, const auto& key, std::size_t i) {
    const auto it = sure.find(key);
    return it != sure.end() && i < it->second;
  };

  // Sized for all inodes of the run, so those created later start empty and a step's inode is a
  // valid index.
  std::vector<std::string> contents(record.inodes);
  std::map<std::string, Node> names;
  {
    std::size_t inode = 0;
    for (const auto& [name, bytes] : record.files) {
      contents[inode] = bytes;
      names[name] = {false, inode++};
    }
    for (const std::string& folder : record.folders) names[folder] = {true, 0};
  }
  CutState state;
  state.cut = cut;
  // Syncs and output change nothing on disk, so they are neither counted as unsure nor applied.
  const auto changes = [](const Step& s) {
    return s.kind == Step::Kind::write || s.kind == Step::Kind::truncate || s.kind == Step::Kind::create ||
           s.kind == Step::Kind::rename || s.kind == Step::Kind::unlink || s.kind == Step::Kind::mkdir ||
           s.kind == Step::Kind::rmdir;
  };
  const auto is_sure = [&](std::size_t i) {
    const Step& s = record.steps[i];
    // Contents depend on a sync of the file, names on a sync of the folder that holds them; a
    // rename is judged by the folder of its new name.
    if (s.kind == Step::Kind::write || s.kind == Step::Kind::truncate) return sure_before(inode_sure, s.inode, i);
    return sure_before(folder_sure, parent_of(s.kind == Step::Kind::rename ? s.other : s.name), i);
  };
  std::size_t unsure = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    if (changes(record.steps[i]) && !is_sure(i)) ++unsure;
  }
  // The number of unsure steps on the older side. With 4 unsure steps and a pivot of 1, older_kept
  // keeps the first and newer_kept the other three; 0 and 4 put all of them on one side.
  const std::size_t pivot = unsure == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, unsure)(random);
  // Indexed by the value of the fate, so the order must match that of the Fate enumeration.
  static const char* const k_fates[] = {"all unsure steps lost", "all kept", "older kept", "newer kept",
                                        "newest entry kept", "drawn", "drawn, writes torn"};
  // The index cut is never reached by the loop below, so with no unsure entry nothing matches and
  // all unsure steps are lost.
  std::size_t newest_entry = cut;  // none
  for (std::size_t i = 0; i < cut; ++i) {
    const Step::Kind kind = record.steps[i].kind;
    if (changes(record.steps[i]) && kind != Step::Kind::write && kind != Step::Kind::truncate && !is_sure(i)) {
      newest_entry = i;
    }
  }
  std::ostringstream what;
  what << "cut at step " << cut << " of " << record.steps.size() << ", " << k_fates[static_cast<int>(fate)];
  if (fate == Fate::older_kept || fate == Fate::newer_kept) what << " (pivot " << pivot << " of " << unsure << ")";
  std::uniform_int_distribution<int> percent(0, 99);
  std::size_t seen_unsure = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    const Step& s = record.steps[i];
    if (!changes(s)) continue;
    const bool sure = is_sure(i);
    bool kept = sure;
    if (!sure) {
      const bool older = seen_unsure++ < pivot;
      switch (fate) {
        case Fate::all_lost: kept = false; break;
        case Fate::all_kept: kept = true; break;
        case Fate::older_kept: kept = older; break;
        case Fate::newer_kept: kept = !older; break;
        case Fate::newest_entry_kept: kept = i == newest_entry; break;
        case Fate::drawn:
        case Fate::torn: kept = percent(random) < 50; break;
      }
    }
    if (!kept) continue;
    switch (s.kind) {
      case Step::Kind::write: {
        std::string& content = contents[s.inode];
        std::uint64_t from = 0;
        std::uint64_t to = s.bytes.size();
        std::string bytes = s.bytes;
        // A write of one block or less is kept whole or lost whole. Larger ones have at least two
        // blocks, which the draws from 1 to blocks - 1 need.
        if (!sure && (fate == Fate::drawn || fate == Fate::torn) && bytes.size() > k_block) {
          // torn: always one of the damaged forms below.
          const int draw = fate == Fate::torn ? percent(random) * 30 / 100 : percent(random);
          const std::size_t blocks = (bytes.size() + k_block - 1) / k_block;
          if (draw < 10) {  // cut at a prefix
            // A write of 4096 bytes has 8 blocks, so between 512 and 3584 bytes of it are kept.
            to = std::uniform_int_distribution<std::size_t>(1, blocks - 1)(random) * k_block;
          } else if (draw < 15) {  // first block lost
            from = k_block;
          } else if (draw < 20) {  // last block lost
            to = (blocks - 1) * k_block;
          } else if (draw < 25) {  // first block torn: its start new, the rest of it old
            const std::size_t torn = std::uniform_int_distribution<std::size_t>(1, k_block - 1)(random);
            if (content.size() < s.offset + k_block) content.resize(s.offset + k_block);
            // Only the first torn bytes are new; from then skips the rest of the block, which
            // keeps its old bytes, or zeros where the file was shorter.
            content.replace(s.offset, torn, bytes, 0, torn);
            from = k_block;
          } else if (draw < 30) {  // last block torn: cut inside it
            to = (blocks - 1) * k_block + std::uniform_int_distribution<std::size_t>(1, k_block - 1)(random);
            // The last block can be short: of 1000 bytes, the draw can reach 1023, which is beyond
            // the data.
            to = std::min<std::uint64_t>(to, bytes.size());
          }
        }
        // A lost first block still leaves the file grown to the end of the write, with zeros where
        // nothing was there before.
        if (content.size() < s.offset + to) content.resize(s.offset + to);
        if (to > from) content.replace(s.offset + from, to - from, bytes, from, to - from);
        break;
      }
      case Step::Kind::truncate: contents[s.inode].resize(s.offset); break;
      case Step::Kind::create: names[s.name] = {false, s.inode}; break;
      case Step::Kind::mkdir: names[s.name] = {true, 0}; break;
      case Step::Kind::unlink:
      case Step::Kind::rmdir: names.erase(s.name); break;
      case Step::Kind::rename: {
        const auto node = names.find(s.name);
        // The step that made the old name can itself be lost, and then there is nothing to rename.
        if (node == names.end()) break;
        const Node moved = node->second;
        names.erase(node);
        names[s.other] = moved;
        break;
      }
      default: break;
    }
  }
  // A name whose folder is gone is gone too.
  const auto reachable = [&](const std::string& name) {
    // Climbs from folder to folder until the empty name of the root. If the mkdir of "a" was lost
    // but the creation of "a/b" kept, "a/b" is dropped.
    for (std::string up = parent_of(name); !up.empty(); up = parent_of(up)) {
      const auto folder = names.find(up);
      if (folder == names.end() || !folder->second.folder) return false;
    }
    return true;
  };
  for (const auto& [name, node] : names) {
    if (!reachable(name)) continue;
    if (node.folder) {
      state.folders.push_back(name);
    } else {
      state.files[name] = contents[node.inode];
    }
  }
  state.what = what.str();
  return state;
}

// Removes nothing, so files of another state left in the folder would mix with this one.
void materialize(const CutState& state, const std::filesystem::path& dir) {
  fs::create_directories(dir);
  for (const std::string& folder : state.folders) fs::create_directories(dir / folder);
  for (const auto& [name, bytes] : state.files) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
}

// Gives sorted cuts without duplicates, always including none and all of the steps. Each step that
// is not a write or truncation gets a cut just before and just after it.
std::vector<std::size_t> cut_points(const Record& record) {
  std::set<std::size_t> points{0, record.steps.size()};
  std::size_t run = 0;  // writes since the last other step
  for (std::size_t i = 0; i < record.steps.size(); ++i) {
    const Step::Kind kind = record.steps[i].kind;
    if (kind != Step::Kind::write && kind != Step::Kind::truncate) {
      points.insert(i);
      points.insert(i + 1);
      run = 0;
    } else if (++run % 16 == 0) {
      points.insert(i);  // inside a long run of writes: a checkpoint half done
    }
  }
  return {points.begin(), points.end()};
}

// Joins what the process had written to fd before the cut. The step at the cut itself is not
// included, and a cut beyond the last step gives all of it.
std::string output_before(const Record& record, std::size_t cut, int fd) {
  std::string text;
  for (std::size_t i = 0; i < cut && i < record.steps.size(); ++i) {
    if (record.steps[i].kind == Step::Kind::output && record.steps[i].fd == fd) text += record.steps[i].bytes;
  }
  return text;
}

}  // namespace test_support::power_cut
