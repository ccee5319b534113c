// HTTP header fields by name, in canonical form, each with its ordered
// values. Names compare without regard to letter case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorn::http {

// The first letter and every letter behind a "-" in upper case, all other
// letters in lower case ("x-forwarded-for" -> "X-Forwarded-For"). A name
// that is not a valid token is returned unchanged.
std::string canonical_name(std::string_view name);

bool iequals(std::string_view a, std::string_view b);

// True when one of the values, split at every ",", has a piece equal to
// token (ASCII case ignored) once blanks and tabs are trimmed.
bool has_token(const std::vector<std::string>& values, std::string_view token);

// Fields that leave a map (erased, cleared, or with the map) keep their
// storage in a small per-thread spare list that the next fields take, so
// that the fields of a request and of its answer mostly cost no allocation.
class HeaderMap {
 public:
  struct Field {
    std::string name;  // canonical
    std::vector<std::string> values;
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap&) = default;
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(const HeaderMap&) = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  ~HeaderMap();

  // Room for n fields without a further allocation.
  void reserve(std::size_t n);

  // Appends a value to the field, creating it at the end when new.
  void add(std::string_view name, std::string_view value);
  // Replaces all values of the field with one.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Moves every field of other behind the values held here; other ends
  // empty.
  void append(HeaderMap&& other);

  // The field's values, or null when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  std::vector<std::string>* values(std::string_view name);
  // The first value, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const { return values(name) != nullptr; }
  bool has_token(std::string_view name, std::string_view token) const;

  // Fields in the order they were first added.
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear();

  // Fields sorted by name in ascending byte order (for writing requests).
  std::vector<const Field*> sorted() const;

 private:
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;
  void add_new(std::string_view name, std::string_view value);
  std::vector<Field> fields_;
};

}  // namespace dorn::http
