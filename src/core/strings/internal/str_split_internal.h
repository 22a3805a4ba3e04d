// The machinery behind StrSplit: the lazy piece iterator and the splitter that converts to
// containers. Callers use core::StrSplit (str_split.h).
//
// SplitIterator states: kInitState before the first piece is found, kLastState once the piece
// just produced is the last one (no delimiter followed it), kEndState past the end. A splitter
// over a view with a null data pointer produces no pieces at all.
#ifndef CORE_STRINGS_INTERNAL_STR_SPLIT_INTERNAL_H_
#define CORE_STRINGS_INTERNAL_STR_SPLIT_INTERNAL_H_

#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/strings/string_view.h"

namespace core {
namespace strings_internal {

template <typename Splitter>
class SplitIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = string_view;
  using difference_type = ptrdiff_t;
  using pointer = const value_type*;
  using reference = const value_type&;

  enum State { kInitState, kLastState, kEndState };

  SplitIterator(State state, const Splitter* splitter)
      : pos_(0), state_(state), splitter_(splitter), delimiter_(splitter->delimiter()) {
    if (splitter_->text().data() == nullptr) {
      state_ = kEndState;
      pos_ = splitter_->text().size();
      return;
    }
    if (state_ == kEndState) {
      pos_ = splitter_->text().size();
    } else {
      ++(*this);
    }
  }

  bool at_end() const { return state_ == kEndState; }

  reference operator*() const { return curr_; }
  pointer operator->() const { return &curr_; }

  SplitIterator& operator++() {
    do {
      if (state_ == kLastState) {
        state_ = kEndState;
        return *this;
      }
      const string_view text = splitter_->text();
      const string_view d = delimiter_.Find(text, pos_);
      if (d.data() == text.data() + text.size()) state_ = kLastState;
      curr_ = text.substr(pos_, static_cast<size_t>(d.data() - (text.data() + pos_)));
      pos_ += curr_.size() + d.size();
    } while (!splitter_->predicate()(curr_));
    return *this;
  }

  SplitIterator operator++(int) {
    SplitIterator old(*this);
    ++(*this);
    return old;
  }

  friend bool operator==(const SplitIterator& a, const SplitIterator& b) {
    return a.state_ == b.state_ && a.pos_ == b.pos_;
  }

 private:
  size_t pos_;
  State state_;
  string_view curr_;
  const Splitter* splitter_;
  typename Splitter::DelimiterType delimiter_;
};

// A container the splitter can convert to: its elements are made from a piece and appended.
template <typename C>
concept SplitContainer = requires(C c, string_view piece) {
  typename C::value_type;
  requires std::is_constructible_v<typename C::value_type, string_view>;
  c.insert(c.end(), typename C::value_type(piece));
};

// The text (a view, or an owned std::string), the delimiter and the predicate of one split.
template <typename Delimiter, typename Predicate, typename StringType>
class Splitter {
 public:
  using DelimiterType = Delimiter;
  using PredicateType = Predicate;
  using const_iterator = SplitIterator<Splitter>;
  using value_type = string_view;

  Splitter(StringType text, Delimiter d, Predicate p)
      : text_(std::move(text)), delimiter_(std::move(d)), predicate_(std::move(p)) {}

  string_view text() const { return text_; }
  const Delimiter& delimiter() const { return delimiter_; }
  const Predicate& predicate() const { return predicate_; }

  const_iterator begin() const { return {const_iterator::kInitState, this}; }
  const_iterator end() const { return {const_iterator::kEndState, this}; }

  template <SplitContainer Container>
  operator Container() const {  // NOLINT: implicit by design
    return ConvertToContainer<Container>();
  }

 private:
  // Views are gathered this many at a time on the stack and inserted in one step.
  static constexpr size_t kBatchSize = 16;

  template <typename Container>
  Container ConvertToContainer() const {
    if constexpr (std::is_same_v<Container, std::vector<string_view>>) {
      return ToViews();
    } else if constexpr (std::is_same_v<Container, std::vector<std::string>>) {
      const std::vector<string_view> views = ToViews();
      std::vector<std::string> strings;
      strings.reserve(views.size());
      for (string_view v : views) strings.emplace_back(v);
      return strings;
    } else {
      Container c;
      for (string_view piece : *this) c.insert(c.end(), typename Container::value_type(piece));
      return c;
    }
  }

  std::vector<string_view> ToViews() const {
    std::vector<string_view> result;
    string_view batch[kBatchSize];
    size_t n = 0;
    for (const_iterator it = begin(); !it.at_end(); ++it) {
      batch[n++] = *it;
      if (n == kBatchSize) {
        result.insert(result.end(), batch, batch + n);
        n = 0;
      }
    }
    result.insert(result.end(), batch, batch + n);
    return result;
  }

  StringType text_;
  Delimiter delimiter_;
  Predicate predicate_;
};

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_SPLIT_INTERNAL_H_
