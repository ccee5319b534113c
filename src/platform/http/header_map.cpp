#include "platform/http/header_map.h"

#include <algorithm>
#include <iterator>

#include "platform/http/validate.h"

namespace dorn::http {
namespace {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string canonical_name(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!is_token_char(c)) return out;
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

bool has_token(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (true) {
      auto comma = v.find(',');
      if (iequals(trim_ows(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

HeaderMap::Field* HeaderMap::find(std::string_view name) {
  for (auto& f : fields_)
    if (iequals(f.name, name)) return &f;
  return nullptr;
}

const HeaderMap::Field* HeaderMap::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return &f;
  return nullptr;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    f->values.emplace_back(value);
    return;
  }
  fields_.push_back(Field{canonical_name(name), {std::string(value)}});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    f->values.assign(1, std::string(value));
    return;
  }
  fields_.push_back(Field{canonical_name(name), {std::string(value)}});
}

void HeaderMap::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

void HeaderMap::append(HeaderMap&& other) {
  for (auto& f : other.fields_) {
    if (Field* mine = find(f.name))
      std::move(f.values.begin(), f.values.end(), std::back_inserter(mine->values));
    else
      fields_.push_back(std::move(f));
  }
  other.fields_.clear();
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  const Field* f = find(name);
  return f ? &f->values : nullptr;
}

std::vector<std::string>* HeaderMap::values(std::string_view name) {
  Field* f = find(name);
  return f ? &f->values : nullptr;
}

std::string_view HeaderMap::get(std::string_view name) const {
  const Field* f = find(name);
  return f && !f->values.empty() ? std::string_view(f->values.front()) : std::string_view();
}

bool HeaderMap::has_token(std::string_view name, std::string_view token) const {
  const Field* f = find(name);
  return f && http::has_token(f->values, token);
}

std::vector<const HeaderMap::Field*> HeaderMap::sorted() const {
  std::vector<const Field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

}  // namespace dorn::http
