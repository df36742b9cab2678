// The scenario document and the recorder of what the sides received.
#include "labsim.hpp"

namespace labsim {

// Returns a copy taken under the lock, so later edits never show through it.
json Scenario::Get() const {
  std::lock_guard lock(mutex_);
  return document_;
}

json Scenario::Section(std::string_view side) const {
  std::lock_guard lock(mutex_);
  auto it = document_.find(std::string(side));
  // A side whose section is not an object counts as absent, so callers always get an object back.
  return it == document_.end() || !it->is_object() ? json::object() : *it;
}

void Scenario::Replace(json document) {
  std::lock_guard lock(mutex_);
  // A non-object document becomes {}, which keeps document_ an object at all times.
  document_ = document.is_object() ? std::move(document) : json::object();
}

void Scenario::Merge(const json& patch) {
  std::lock_guard lock(mutex_);
  // A non-object patch, such as null, replaces the whole document under merge-patch rules; the
  // check below restores an empty object.
  document_.merge_patch(patch);
  if (!document_.is_object()) document_ = json::object();
}

void Scenario::Edit(const std::function<void(json& document)>& change) {
  std::lock_guard lock(mutex_);
  // change runs while the lock is held, so it must not call back into this Scenario; the mutex is
  // not recursive.
  change(document_);
  if (!document_.is_object()) document_ = json::object();
}

void Recorder::Add(std::string_view side, json entry) {
  std::lock_guard lock(mutex_);
  // seq keeps counting across Clear, so numbers are never reused. "seq" and "side" overwrite any
  // same-named members in the entry.
  entry["seq"] = next_seq_++;
  entry["side"] = side;
  entries_.push_back(std::move(entry));
}

json Recorder::List(std::string_view side_filter, std::string_view path_filter) const {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const auto& e : entries_) {
    // An empty filter matches everything; otherwise the match is exact. Entries without a "path"
    // member drop out whenever a path filter is given.
    if (!side_filter.empty() && e.value("side", "") != side_filter) continue;
    if (!path_filter.empty() && e.value("path", "") != path_filter) continue;
    list.push_back(e);
  }
  return list;
}

void Recorder::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace labsim
