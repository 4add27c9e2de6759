// The cursor over a result read whole, and the backends' default OpenCursor built on it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "dataset/backend.h"

namespace norvane::data {
namespace {

class WholeResultCursor final : public Cursor {
 public:
  explicit WholeResultCursor(ResultSet result) : result_(std::move(result)) {}

  const std::vector<ResultColumn>& Columns() const override { return result_.columns; }

  bool Next() override {
    if (next_ < result_.rows.size()) {
      if (next_ > 0) result_.rows[next_ - 1] = {};  // a row once left is not handed out again
      ++next_;
      return true;
    }
    if (next_ > 0 && next_ == result_.rows.size()) result_.rows[next_ - 1] = {};
    next_ = result_.rows.size() + 1;  // past the end for good
    return false;
  }

  Variant Read(int c) override { return result_.rows[next_ - 1][static_cast<size_t>(c)]; }
  Variant Take(int c) override {
    return std::move(result_.rows[next_ - 1][static_cast<size_t>(c)]);
  }

  int64_t CountRest() override {
    const size_t rows = result_.rows.size();
    return next_ >= rows ? 0 : static_cast<int64_t>(rows - next_);
  }

 private:
  ResultSet result_;
  size_t next_ = 0;  // 1 + the current row; 0 before the first, rows + 1 past the last
};

}  // namespace

uint64_t NewColumnsVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::unique_ptr<Cursor> CursorOver(ResultSet result) {
  return std::make_unique<WholeResultCursor>(std::move(result));
}

std::unique_ptr<Cursor> Backend::OpenCursor(const std::string& sql,
                                            const std::vector<Variant>& params) {
  return CursorOver(Select(sql, params));
}

}  // namespace norvane::data
