#pragma once
// The files of a run that are in flight: handed to the scripts and not yet
// done with. A server that keeps offering a file until its verdict arrives
// (it lends no lease) must not get it judged again meanwhile, so the pollers
// skip a record whose id is in flight on its server.
//
// A file is in flight from the poll that hands it over until both its script
// has ended and every verdict the script handed to the updater has been dealt
// with (delivered, replaced by a newer one, or dropped): each of those is a
// hold on the id, and the id leaves the set with its last hold.

#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "concurrency/lock_briefly.h"

namespace validator::concurrency {

// Thread-safe: the pollers take, the scripts and the updater hold and release
// (each for a moment, several times a file: a thread that finds the lock
// held tries again briefly before it sleeps).
class InFlight {
 public:
  // One set per server position.
  explicit InFlight(std::size_t servers) : sets_(servers) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Puts `id` in flight on `server` with one hold (the script's); false when
  // it is in flight already (or the server is unknown: nothing to track).
  bool Take(std::size_t server, const std::string& id) {
    std::unique_lock lock = LockBriefly(mu_);
    return server >= sets_.size() || sets_[server].try_emplace(id, 1).second;
  }

  // One more hold on an id in flight; an id not in flight stays out.
  void Hold(std::size_t server, const std::string& id) {
    std::unique_lock lock = LockBriefly(mu_);
    if (server >= sets_.size()) return;
    auto it = sets_[server].find(id);
    if (it != sets_[server].end()) ++it->second;
  }

  void Release(std::size_t server, const std::string& id) {
    std::unique_lock lock = LockBriefly(mu_);
    releaseLocked(server, id);
  }

  // Take for the FileId of each of `records`, under one lock: whether each
  // was taken, in their order.
  template <class Records>
  std::vector<bool> TakeAll(std::size_t server, const Records& records) {
    std::vector<bool> taken;
    taken.reserve(std::size(records));
    std::unique_lock lock = LockBriefly(mu_);
    for (const auto& record : records) {
      taken.push_back(server >= sets_.size() || sets_[server].try_emplace(record.FileId, 1).second);
    }
    return taken;
  }

  // Release for the FileId of each of `records`, under one lock.
  template <class Records>
  void ReleaseAll(std::size_t server, const Records& records) {
    std::unique_lock lock = LockBriefly(mu_);
    for (const auto& record : records) releaseLocked(server, record.FileId);
  }

  std::size_t Size(std::size_t server) const {
    std::unique_lock lock = LockBriefly(mu_);
    return server < sets_.size() ? sets_[server].size() : 0;
  }

 private:
  void releaseLocked(std::size_t server, const std::string& id) {
    if (server >= sets_.size()) return;
    auto it = sets_[server].find(id);
    if (it != sets_[server].end() && --it->second <= 0) sets_[server].erase(it);
  }

  mutable std::mutex mu_;
  std::vector<std::unordered_map<std::string, int>> sets_;  // guarded by mu_
};

}  // namespace validator::concurrency
