#pragma once
// A mail's text read where the ledger keeps it: a mail may be tens of megabytes, and the
// read passes it through several records and copies of them, none of which may copy it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ovik_kl::d2 {

/// A text read as a `std::string_view` that keeps what it views alive: the stored row it
/// lies in, shared by every copy, or a text of its own (made from a plain text, which is
/// then copied once). A null holder keeps nothing: the caller keeps the text alive.
class HeldText : public std::string_view {
 public:
  HeldText() = default;
  HeldText(std::string text) : HeldText(std::make_shared<const std::string>(std::move(text))) {}
  HeldText(std::string_view text) : HeldText(std::string(text)) {}
  HeldText(const char* text) : HeldText(std::string(text)) {}
  /// `text` lies in what `holder` keeps alive.
  HeldText(std::shared_ptr<const void> holder, std::string_view text)
      : std::string_view(text), holder_(std::move(holder)) {}

  friend bool operator==(const HeldText& a, const HeldText& b) {
    return static_cast<std::string_view>(a) == static_cast<std::string_view>(b);
  }

 private:
  explicit HeldText(std::shared_ptr<const std::string> text) : HeldText(text, std::string_view(*text)) {}
  std::shared_ptr<const void> holder_;
};

}  // namespace ovik_kl::d2
