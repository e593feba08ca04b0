// The canonical card record and the wiped storage that card values live in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelo {

// Zeroes every buffer it hands back, so identity values do not linger in freed
// memory. A vector has no inline storage, so every byte it ever held passes
// through deallocate.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

void wipe_memory(void* data, std::size_t size) noexcept;

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  wipe_memory(p, n * sizeof(T));
  std::allocator<T>{}.deallocate(p, n);
}

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// UTF-8 text taken from a card. Unlike std::string it has no small-string
// buffer, so its bytes are always wiped when it is dropped.
class CardText {
 public:
  CardText() = default;
  explicit CardText(std::string_view text) : bytes_(text.begin(), text.end()) {}
  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void push_back(char byte) { bytes_.push_back(byte); }
  friend bool operator==(const CardText& a, const CardText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const CardText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

struct PersonName {
  CardText title;
  CardText given;
  std::optional<CardText> middle;
  CardText family;
};

struct ThaiAddress {
  CardText text;
  std::optional<CardText> house;
  std::vector<CardText> lines;
  std::optional<CardText> subdistrict;
  std::optional<CardText> district;
  std::optional<CardText> province;
};

enum class CardGender : std::uint8_t { Code1, Code2 };

// Lives only inside one card operation: the masked summary is taken from it
// and it is dropped. Its destructor wipes the values held inline.
struct ThaiIdCardData {
  std::string reader_name;
  CardText citizen_id;
  PersonName thai_name;
  PersonName english_name;
  std::chrono::year_month_day date_of_birth;
  CardGender gender = CardGender::Code1;
  ThaiAddress address;
  CardText issuer;
  std::chrono::year_month_day issue_date;
  std::chrono::year_month_day expiry_date;
  std::uint16_t schema_version = 1;

  ThaiIdCardData() = default;
  ThaiIdCardData(ThaiIdCardData&&) noexcept = default;
  ThaiIdCardData& operator=(ThaiIdCardData&&) noexcept = default;
  ThaiIdCardData(const ThaiIdCardData&) = delete;
  ThaiIdCardData& operator=(const ThaiIdCardData&) = delete;
  ~ThaiIdCardData();
};

}  // namespace zelo
