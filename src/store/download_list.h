// The download list, newest record first. A deque, so that putting a new record at the front
// costs the same however long the list is; it converts from and compares with a vector of
// records, the form the file readers and writers of whole lists hand around.
#pragma once

#include <algorithm>
#include <deque>
#include <iterator>
#include <vector>

#include "store/download.h"

namespace velloran {

class DownloadList : public std::deque<Download> {
 public:
  using std::deque<Download>::deque;
  DownloadList() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a record vector is a list in every sense here.
  DownloadList(std::vector<Download> records)
      : std::deque<Download>(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())) {}
  DownloadList& operator=(std::vector<Download> records) {
    assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    return *this;
  }

  friend bool operator==(const DownloadList& a, const DownloadList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const DownloadList& a, const std::vector<Download>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

}  // namespace velloran
