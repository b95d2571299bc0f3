#pragma once
// SQLite's own file system, made the default for as long as the shim lives,
// with two test hooks: a switch that makes every write fail as a full disk
// does (SQLITE_FULL, "database or disk is full"), and a count of the
// connections that opened a main database file.
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace wendle::native_desktop::test {

class SqliteDiskShim {
 public:
  SqliteDiskShim() {
    base_ = sqlite3_vfs_find(nullptr);
    if (base_ == nullptr) throw std::runtime_error("no default sqlite file system");
    vfs_ = *base_;
    vfs_.zName = "wendle-test-disk";
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    instance() = this;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("could not register the shim");
  }
  ~SqliteDiskShim() {
    sqlite3_vfs_unregister(&vfs_);
    instance() = nullptr;
  }
  SqliteDiskShim(const SqliteDiskShim&) = delete;
  SqliteDiskShim& operator=(const SqliteDiskShim&) = delete;

  void set_full(bool full) { full_.store(full); }
  int main_db_opens() const { return main_db_opens_.load(); }

 private:
  static SqliteDiskShim*& instance() {
    static SqliteDiskShim* shim = nullptr;
    return shim;
  }

  // The base file system's file object is used as it is; only its method
  // table is swapped for a copy whose write can fail.
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<SqliteDiskShim*>(vfs->pAppData);
    const int rc = self->base_->xOpen(self->base_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    if (flags & SQLITE_OPEN_MAIN_DB) self->main_db_opens_.fetch_add(1);
    if (self->real_methods_ == nullptr) {
      self->real_methods_ = file->pMethods;
      self->methods_ = *file->pMethods;
      self->methods_.xWrite = &write;
    }
    if (file->pMethods == self->real_methods_) file->pMethods = &self->methods_;
    return rc;
  }

  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    SqliteDiskShim* self = instance();
    if (self->full_.load()) return SQLITE_FULL;
    return self->real_methods_->xWrite(file, data, amount, offset);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  const sqlite3_io_methods* real_methods_ = nullptr;
  sqlite3_io_methods methods_{};
  std::atomic<bool> full_{false};
  std::atomic<int> main_db_opens_{0};
};

}  // namespace wendle::native_desktop::test
