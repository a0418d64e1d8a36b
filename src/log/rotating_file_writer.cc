/*
 * Appends whole lines to a log file, moves the file aside under a time-stamped name when the next
 * line would pass the size limit, and deletes or compresses the files moved aside. Write does the
 * opening, rotating and writing under mu_. Opening and rotating ask for a clean-up, which one
 * background thread runs without holding a lock; bgMu_ guards just the flags and the thread handle
 * they share. The clean-up recognises rotated files by taking apart the names that BackupName puts
 * together, so the two have to change together.
 */
#include "log/rotating_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "log/background_thread.h"

namespace validator::log {
namespace {

using Clock = std::chrono::system_clock;

constexpr size_t kStampLength = 23;  // 2024-01-19T18-10-52.123
constexpr std::string_view kGz = ".gz";

// Creates `dir` and its missing parents with mode 0755 (less the umask).
::validator::Error MakeDirectories(const std::string& dir) {
  // Ends the recursion. For "a/b/c" with nothing there yet, the calls go down to "a" and then
  // create "a", "a/b" and "a/b/c" in turn.
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PosixError("mkdir " + dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (::validator::Error err = MakeDirectories(dir.substr(0, slash))) return err;
  }
  // EEXIST is no error: another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PosixError("mkdir " + dir, errno);
  return {};
}

// Uses lstat so that a symbolic link counts as a taken name even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The stamp has a fixed width, which ParseStamp relies on. Time is cut down, never rounded:
// 52.1239 seconds become "52.123", so the seconds and milliseconds belong together.
std::string FormatStamp(Clock::time_point when, bool local) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  const auto millis =
      (ms.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(ms).time_since_epoch()).count();
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Reads a time stamp written by FormatStamp; nullopt when `s` is not one.
std::optional<Clock::time_point> ParseStamp(std::string_view s, bool local) {
  // Checked first, because the loop and the fixed positions below index the text without further
  // bounds checks.
  if (s.size() != kStampLength) return std::nullopt;
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLength; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' in the pattern stands for one digit; each other character must be there as it is.
    if (kPattern[i] == 'd' ? !digit : s[i] != kPattern[i]) return std::nullopt;
  }
  // The loop above has proved these positions to be digits. In "2024-01-19T18-10-52.123", num(5,
  // 2) gives 1, stored as month 0, and num(20, 3) gives 123 milliseconds.
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    std::from_chars(s.data() + pos, s.data() + pos + len, v);
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Lets mktime find out whether summer time applied. With 0, local stamps from the summer would
  // come out shifted by the summer-time difference.
  tm.tm_isdst = -1;
  const std::time_t secs = local ? std::mktime(&tm) : timegm(&tm);
  return Clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

// Writes `src` gzip-compressed to `dst` with the mode (and, where allowed,
// the owner) of `src`, then removes `src`. A failed attempt leaves `src` as
// it was and removes the partial `dst`.
::validator::Error CompressFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return PosixError("open " + src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return PosixError("stat " + src, errno);
  // O_TRUNC lets a new attempt overwrite a partial file left by a process that ended midway.
  UniqueFd out(::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return PosixError("open " + dst, errno);
  (void)::fchmod(out.get(), st.st_mode & 07777);
  (void)::fchown(out.get(), st.st_uid, st.st_gid);  // only root may; the mode is what matters

  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    ::unlink(dst.c_str());
    return ::validator::Error(fmt::format("gzip {}: can't start compression", dst));
  }
  // gzdopen takes over the descriptor only when it succeeds. Released earlier, it would leak on
  // failure; not released, it would be closed twice.
  out.release();  // gzclose closes it
  ::validator::Error err;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PosixError("read " + src, errno);
      break;
    }
    if (n == 0) break;
    // n is above zero here and gzwrite returns 0 on failure, so a different result means an error.
    if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != n) {
      int zerr = 0;
      const char* msg = gzerror(gz, &zerr);
      // Z_ERRNO means the file system failed and errno holds the reason; otherwise zlib's own text
      // is used. That text belongs to gz, so it is copied into the error before gzclose.
      err = zerr == Z_ERRNO ? PosixError("write " + dst, errno)
                            : ::validator::Error(fmt::format("gzip {}: {}", dst, msg));
      break;
    }
  }
  // gzclose writes out what zlib still holds and the gzip trailer, so a full disk may show up only
  // here. Its result has to be known before the source is removed.
  const int closed = gzclose(gz);
  if (!err && closed != Z_OK) err = ::validator::Error(fmt::format("gzip {}: close failed ({})", dst, closed));
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  // Last of all, so at each moment at least one complete copy exists. If this fails both files
  // stay, and the clean-up counts the pair once.
  if (::unlink(src.c_str()) != 0) return PosixError("remove " + src, errno);
  return {};
}

// The end of the line that starts at `from` in `text`: just past its '\n',
// or the end of the text for a last line without one.
size_t LineEnd(std::string_view text, size_t from) {
  // For "ab\ncd" a start at 0 gives 3, and a start at 3 gives 5, the end of the text.
  const size_t newline = text.find('\n', from);
  return newline == std::string_view::npos ? text.size() : newline + 1;
}

}  // namespace

// Zero and negative values mean 100 megabytes. The division tests for overflow before multiplying,
// and a value too large becomes the largest int64_t, in effect no limit.
int64_t RotatingFileWriter::MaxSizeFromMegabytes(int64_t megabytes) {
  if (megabytes <= 0) megabytes = 100;
  if (megabytes > std::numeric_limits<int64_t>::max() / kMegabyte) return std::numeric_limits<int64_t>::max();
  return megabytes * kMegabyte;
}

// Splits the name for the clean-up: "/var/log/app.log" gives dir_ "/var/log", prefix_ "app-" and
// ext_ ".log", while plain "app" gives ".", "app-" and an empty ext_. A file directly under the
// root keeps "/" as its directory.
RotatingFileWriter::RotatingFileWriter(Options options)
    : options_(std::move(options)),
      maxSize_(options_.maxSizeBytes > 0 ? options_.maxSizeBytes : 100 * kMegabyte) {
  const size_t slash = options_.filename.find_last_of('/');
  const std::string base =
      slash == std::string::npos ? options_.filename : options_.filename.substr(slash + 1);
  if (slash == std::string::npos) {
    dir_ = ".";
  } else {
    dir_ = slash == 0 ? "/" : options_.filename.substr(0, slash);
  }
  // Searched in the base name, so a dot in a directory name is not taken for the start of an
  // extension.
  const size_t dot = base.find_last_of('.');
  prefix_ = (dot == std::string::npos ? base : base.substr(0, dot)) + "-";
  ext_ = dot == std::string::npos ? "" : base.substr(dot);
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    // Set under the lock, so the loop can't miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(bgMu_);
    bgStopping_ = true;
  }
  bgCv_.notify_all();
  // The loop finishes the work in hand (and any still asked for) before it
  // ends, so a clean shutdown leaves no half-compressed file behind.
  if (bgThread_.joinable()) bgThread_.join();
}

// With the name "logs/app.log" this gives, for instance, "logs/app-2024-01-19T18-10-52.123.log".
// The directory part is copied from the file name, so the backup stays beside the live file and a
// rename is enough to move it.
std::string RotatingFileWriter::BackupName(Clock::time_point when) const {
  std::string name = prefix_ + FormatStamp(when, options_.useLocalTime) + ext_;
  const size_t slash = options_.filename.find_last_of('/');
  return slash == std::string::npos ? name : options_.filename.substr(0, slash + 1) + name;
}

::validator::Error RotatingFileWriter::Write(std::string_view lines) {
  // Held for the whole call, so the lines of one call stay together within a file, and fd_ and
  // size_ change together.
  std::lock_guard lock(mu_);
  ::validator::Error first;  // the first error; the lines after a refused one still go
  while (!lines.empty()) {
    // The first line alone decides about opening and rotating; further lines join it below if
    // there is room.
    size_t take = LineEnd(lines, 0);
    const auto length = static_cast<int64_t>(take);
    // Such a line would not fit even an empty file, so it is skipped without rotating. A line of
    // exactly the maximum size is still accepted.
    if (length > maxSize_) {
      if (!first)
        first =
            ::validator::Error(fmt::format("write length {} exceeds maximum file size {}", length, maxSize_));
      lines.remove_prefix(take);
      continue;
    }
    // No file is open before the first write, after Reopen and after a failed rotation. If opening
    // fails, the rest of the lines are dropped and the caller gets the first error.
    if (!fd_.valid()) {
      if (::validator::Error err = openExistingOrNew(take)) return first ? first : err;
    }
    // With a limit of 4096 and 4086 bytes in the file, an 18-byte line would make 4104, so it goes
    // to a new file. Reaching the limit exactly does not rotate.
    if (size_ + length > maxSize_) {
      if (::validator::Error err = rotateLocked()) return first ? first : err;
    }
    // As many further whole lines as still fit go in the same write.
    while (take < lines.size()) {
      const size_t next = LineEnd(lines, take);
      // `next` is measured from the start of `lines`, so it includes what was already taken. With
      // a limit of 4096, a size of 4000 and 18-byte lines, five lines (4090) are taken and the
      // sixth (4108) waits.
      if (size_ + static_cast<int64_t>(next) > maxSize_) break;
      take = next;
    }
    // Count what reached the file even when the write stops part-way, so the
    // size stays right for the next rotation decision.
    size_t written = 0;
    ::validator::Error err;
    while (written < take) {
      // A write may take fewer bytes than asked for; the loop goes on from where it stopped.
      const ssize_t n = ::write(fd_.get(), lines.data() + written, take - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = PosixError("write " + options_.filename, errno);
        break;
      }
      written += static_cast<size_t>(n);
    }
    size_ += static_cast<int64_t>(written);
    if (err) return first ? first : err;
    lines.remove_prefix(take);
  }
  return first;
}

::validator::Error RotatingFileWriter::Reopen() {
  std::lock_guard lock(mu_);
  fd_.reset();  // the next line opens the file by its name again
  return {};
}

::validator::Error RotatingFileWriter::rotateLocked() {
  // The caller holds mu_. If openNew fails, fd_ stays closed, and the next Write starts over in
  // openExistingOrNew.
  fd_.reset();
  if (::validator::Error err = openNew()) return err;
  requestBackgroundWork();
  return {};
}

::validator::Error RotatingFileWriter::openExistingOrNew(size_t lineLength) {
  // Asked for at each opening, so files left over from an earlier run are dealt with even if this
  // run never rotates.
  requestBackgroundWork();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return openNew();  // openNew makes the directories
    return PosixError("can't get log file info: stat " + options_.filename, errno);
  }
  // The size on disk counts: 4090 bytes from an earlier run and an 18-byte line pass a limit of
  // 4096, so the old file is moved aside before anything is added.
  if (st.st_size + static_cast<int64_t>(lineLength) > maxSize_) return rotateLocked();
  // Opens without O_CREAT: if the file was moved away since the stat, this fails and openNew
  // creates it.
  UniqueFd fd(::open(options_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // The old file can't be written to: move it aside and start afresh.
    return openNew();
  }
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

::validator::Error RotatingFileWriter::openNew() {
  if (::validator::Error err = MakeDirectories(dir_)) {
    return ::validator::Error("can't make directories for new logfile: " + err.Message());
  }
  const std::string& name = options_.filename;
  // Applies when no file is there yet; a file being replaced hands its own mode on to its
  // successor.
  mode_t mode = 0600;
  struct stat st {};
  const bool replacing = ::stat(name.c_str(), &st) == 0;
  if (replacing) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite each other's
    // file, nor may a later one take a name older than an earlier one's.
    auto when = std::max(std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()),
                         std::chrono::time_point_cast<std::chrono::milliseconds>(lastBackup_) +
                             std::chrono::milliseconds(1));
    // If the last backup was stamped 52.123 and the clock still shows 52.123, or was set back,
    // this one gets 52.124.
    std::string backup = BackupName(when);
    // The ".gz" name is checked too, because compressing this backup later would overwrite a file
    // of that name.
    while (Exists(backup) || Exists(backup + std::string(kGz))) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(when);
    }
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      return PosixError("rename " + name + " " + backup, errno).Wrap("can't rename log file");
    }
    // Noted once the rename has succeeded, so a failed attempt uses up no stamp.
    lastBackup_ = when;
  }
  UniqueFd fd(::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, mode));
  if (!fd.valid()) return PosixError("open " + name, errno).Wrap("can't open new logfile");
  // The umask must not narrow the mode we mean to keep.
  (void)::fchmod(fd.get(), mode);
  if (replacing) (void)::fchown(fd.get(), st.st_uid, st.st_gid);  // only root may; keeps the owner
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

void RotatingFileWriter::requestBackgroundWork() {
  // With no limit on number or age and no compression there is nothing to clean up, so no thread
  // is started.
  if (options_.maxFilesRetained <= 0 && options_.maxAgeDays <= 0 && !options_.compress) return;
  // Write calls this with mu_ held, so the order is mu_ and then bgMu_. The background thread must
  // not take mu_ while it holds bgMu_, or the two could block each other.
  std::lock_guard lock(bgMu_);
  // A flag, not a count: several requests made during one clean-up lead to a single further one.
  bgPending_ = true;
  if (!bgThread_.joinable()) bgThread_ = StartBackgroundThread([this] { backgroundLoop(); });
  // The loop and WaitForBackgroundWork sleep on the same condition variable, so waking one waiter
  // might wake the wrong one.
  bgCv_.notify_all();
}

void RotatingFileWriter::WaitForBackgroundWork() {
  std::unique_lock lock(bgMu_);
  // Both flags are needed: a clean-up that has started is no longer pending. The loop switches
  // from one to the other under the lock, so the wait can't slip through between them.
  bgCv_.wait(lock, [this] { return !bgPending_ && !bgRunning_; });
}

void RotatingFileWriter::backgroundLoop() {
  std::unique_lock lock(bgMu_);
  for (;;) {
    bgCv_.wait(lock, [this] { return bgPending_ || bgStopping_; });
    if (!bgPending_) return;  // stopping, nothing left to do
    // Cleared before the clean-up, so a request that arrives during it is kept and leads to
    // another pass.
    bgPending_ = false;
    bgRunning_ = true;
    // Compressing can take long; with the lock held, a Write that rotates would have to wait for
    // it.
    lock.unlock();
    cleanUpRotatedFiles();
    lock.lock();
    bgRunning_ = false;
    bgCv_.notify_all();
  }
}

// Runs without a lock, which is possible because it reads only options_ and the name parts set in
// the constructor. It deletes first and compresses afterwards.
void RotatingFileWriter::cleanUpRotatedFiles() {
  struct Rotated {
    std::string name;  // file name within dir_
    Clock::time_point time;
    bool compressed;
  };
  std::vector<Rotated> rotated;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::error_code typeEc;
    if (!entry.is_regular_file(typeEc)) continue;
    const std::string name = entry.path().filename().string();
    std::string_view rest(name);
    // From "app-2024-01-19T18-10-52.123.log.gz" the steps below take off "app-", ".gz" and ".log"
    // and leave the stamp. The live "app.log" drops out here, as it has no hyphen after "app".
    if (!rest.starts_with(prefix_)) continue;
    rest.remove_prefix(prefix_.size());
    bool compressed = false;
    // ".gz" marks a compressed file only if the log's own extension stands before it. For a log
    // named "app.gz", a rotated "app-<stamp>.gz" is still uncompressed and "app-<stamp>.gz.gz" is
    // the compressed one.
    if (rest.ends_with(kGz) && rest.size() >= kGz.size() + ext_.size() &&
        std::string_view(rest).substr(0, rest.size() - kGz.size()).ends_with(ext_)) {
      compressed = true;
      rest.remove_suffix(kGz.size());
    }
    if (!rest.ends_with(ext_)) continue;
    rest.remove_suffix(ext_.size());
    // Files whose middle part is not a stamp, such as "app-notes.log", are neither counted nor
    // touched.
    if (auto time = ParseStamp(rest, options_.useLocalTime)) rotated.push_back({name, *time, compressed});
  }
  if (ec) {
    std::fprintf(stderr, "Failed to clean up rotated logs, %s\n", PosixError(dir_, ec.value()).Message().c_str());
    return;
  }
  // Newest first, so the counting below reaches the limit at the oldest files.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  const std::string dirPrefix = dir_ == "/" ? "/" : dir_ + "/";
  // Both lists point into `rotated`, which must not grow or be reordered from here on.
  std::vector<const Rotated*> remove;
  std::vector<const Rotated*> keep;
  std::set<std::string> counted;  // a file and its ".gz" count once
  const Clock::time_point cutoff = Clock::now() - std::chrono::hours(24) * options_.maxAgeDays;
  for (const Rotated& r : rotated) {
    // With a limit of 2 and the files C, B.gz, B and A from new to old, the count goes 1, 2, 2, 3,
    // so only A is removed.
    counted.insert(r.compressed ? r.name.substr(0, r.name.size() - kGz.size()) : r.name);
    const bool tooMany =
        options_.maxFilesRetained > 0 && static_cast<int64_t>(counted.size()) > options_.maxFilesRetained;
    const bool tooOld = options_.maxAgeDays > 0 && r.time < cutoff;
    (tooMany || tooOld ? remove : keep).push_back(&r);
  }
  for (const Rotated* r : remove) {
    const std::string path = dirPrefix + r->name;
    // A file that is already gone is the result wanted, so ENOENT is not reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "Failed to clean up rotated logs, %s\n",
                   PosixError("remove " + path, errno).Message().c_str());
    }
  }
  if (!options_.compress) return;
  for (const Rotated* r : keep) {
    if (r->compressed) continue;
    const std::string path = dirPrefix + r->name;
    // A failure is reported and the loop goes on with the next file. The source is still there, so
    // a later clean-up tries it again if it is still to be kept.
    if (::validator::Error err = CompressFile(path, path + std::string(kGz))) {
      std::fprintf(stderr, "Failed to compress rotated log, %s\n", err.Message().c_str());
    }
  }
}

}  // namespace validator::log
