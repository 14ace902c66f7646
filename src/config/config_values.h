// Typed option values: the registry's handle on an option's variable, able to
// set it from text and to give its current text form.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/textform.h"

namespace hm::config {

// A defined option's variable as the registry sees it.
class Value {
 public:
  virtual ~Value() = default;
  // Sets the variable from text. On failure the variable keeps its value and
  // the error's text is the reason alone (for numbers "parse error" or
  // "value out of range").
  virtual Status Set(std::string_view text) = 0;
  // The variable's current text form.
  virtual std::string String() const = 0;
  // Bool options take a command-line value only in the -name=value form.
  virtual bool IsBoolFlag() const { return false; }
};

// A list option. Set replaces the list with the pieces of the text between
// commas, empty pieces dropped (blanks are kept); the text form joins the
// elements with ",".
class StringSlice : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  Status Set(std::string_view text);
  std::string String() const;
};

// A type that brings its own set and text operations.
template <typename T>
concept SelfDescribing = requires(T& v, const T& cv, std::string_view s) {
  { v.Set(s) } -> std::same_as<Status>;
  { cv.String() } -> std::convertible_to<std::string>;
};

namespace detail {

Status NumberError(const Error& e);  // "parse error" / "value out of range"

template <typename T>
class BoolValue final : public Value {
 public:
  explicit BoolValue(T& v) : v_(v) {}
  Status Set(std::string_view text) override {
    auto b = text::ParseBool(text);
    if (!b) return Fail("parse error");
    v_ = static_cast<T>(*b);
    return {};
  }
  std::string String() const override { return static_cast<bool>(v_) ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  T& v_;
};

// T is an integer type or an enum over one; R is the representation read.
template <typename T, typename R>
class IntValue final : public Value {
 public:
  explicit IntValue(T& v) : v_(v) {}
  Status Set(std::string_view text) override {
    constexpr int kBits = static_cast<int>(sizeof(R) * 8);
    if constexpr (std::is_signed_v<R>) {
      auto n = text::ParseInt(text, kBits);
      if (!n) return NumberError(n.error());
      v_ = static_cast<T>(static_cast<R>(*n));
    } else {
      auto n = text::ParseUint(text, kBits);
      if (!n) return NumberError(n.error());
      v_ = static_cast<T>(static_cast<R>(*n));
    }
    return {};
  }
  std::string String() const override { return std::to_string(static_cast<R>(v_)); }

 private:
  T& v_;
};

template <typename T>
class FloatValue final : public Value {
 public:
  explicit FloatValue(T& v) : v_(v) {}
  Status Set(std::string_view text) override {
    auto f = text::ParseFloat(text);
    if (!f) return NumberError(f.error());
    v_ = static_cast<T>(*f);
    return {};
  }
  std::string String() const override { return text::FormatFloatOption(static_cast<double>(v_)); }

 private:
  T& v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string& v) : v_(v) {}
  Status Set(std::string_view text) override {
    v_.assign(text);
    return {};
  }
  std::string String() const override { return v_; }

 private:
  std::string& v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds& v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return text::FormatDuration(v_); }

 private:
  std::chrono::nanoseconds& v_;
};

template <SelfDescribing T>
class CustomValue final : public Value {
 public:
  explicit CustomValue(T& v) : v_(v) {}
  Status Set(std::string_view text) override { return v_.Set(text); }
  std::string String() const override { return std::string(v_.String()); }

 private:
  T& v_;
};

template <typename T>
inline constexpr bool kUnsupported = false;

// The value object for a variable of one of the supported kinds.
template <typename T>
std::unique_ptr<Value> MakeValue(T& v) {
  if constexpr (SelfDescribing<T>) {
    return std::make_unique<CustomValue<T>>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<StringValue>(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::make_unique<DurationValue>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<BoolValue<T>>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::make_unique<IntValue<T, T>>(v);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return std::make_unique<BoolValue<T>>(v);
    } else {
      return std::make_unique<IntValue<T, U>>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::make_unique<FloatValue<T>>(v);
  } else {
    static_assert(kUnsupported<T>, "variable type not supported for option");
    return nullptr;
  }
}

}  // namespace detail
}  // namespace hm::config
