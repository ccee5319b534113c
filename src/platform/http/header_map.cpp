#include "platform/http/header_map.h"

#include <algorithm>
#include <iterator>

#include "platform/http/validate.h"
#include "platform/memory/thread_cache.h"

namespace dorn::http {
namespace {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The canonical form of name into out, reusing out's storage.
void assign_canonical(std::string& out, std::string_view name) {
  out.assign(name);
  for (unsigned char c : name)
    if (!is_token_char(c)) return;
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
}

// Spare fields of this thread: a name and one value whose storage is kept.
// Bounded in number and in the size of what they keep, so that a burst of
// large fields leaves little behind. Enough for the requests and answers a
// thread has in flight under load (a proxied exchange holds a dozen fields
// at once); they go once the load has gone.
using SpareFields = memory::ThreadCache<HeaderMap::Field, 256>;
constexpr std::size_t spare_text = 128;

// Field lists of maps that went, empty but with their room, likewise.
using SpareLists = memory::ThreadCache<std::vector<HeaderMap::Field>, 48>;
constexpr std::size_t spare_list_room = 32;

void give_spare(HeaderMap::Field&& f) {
  if (f.values.capacity() == 0 || f.values.capacity() > 4) return;
  f.values.resize(1);
  if (f.values[0].capacity() > spare_text) f.values[0] = std::string();
  if (f.name.capacity() > spare_text) f.name = std::string();
  SpareFields::give(std::move(f));
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string canonical_name(std::string_view name) {
  std::string out;
  assign_canonical(out, name);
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

void HeaderMap::add_new(std::string_view name, std::string_view value) {
  auto spare = SpareFields::take();
  if (!spare) {
    fields_.push_back(Field{canonical_name(name), {std::string(value)}});
    return;
  }
  Field& f = fields_.emplace_back(std::move(*spare));
  assign_canonical(f.name, name);
  f.values.front().assign(value);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    f->values.emplace_back(value);
    return;
  }
  add_new(name, value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    f->values.resize(1);
    f->values.front().assign(value);
    return;
  }
  add_new(name, value);
}

void HeaderMap::erase(std::string_view name) {
  // Names are unique within a map: every way in merges into a held field.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  if (it == fields_.end()) return;
  Field gone = std::move(*it);
  fields_.erase(it);
  give_spare(std::move(gone));
}

HeaderMap::~HeaderMap() {
  clear();
  if (fields_.capacity() == 0 || fields_.capacity() > spare_list_room) return;
  SpareLists::give(std::move(fields_));
}

void HeaderMap::reserve(std::size_t n) {
  if (n <= fields_.capacity()) return;
  if (fields_.empty() && n <= spare_list_room) {
    if (auto list = SpareLists::take_if([n](const std::vector<Field>& l) { return l.capacity() >= n; })) {
      fields_ = std::move(*list);
      return;
    }
  }
  fields_.reserve(n);
}

void HeaderMap::clear() {
  for (auto& f : fields_) give_spare(std::move(f));
  fields_.clear();
}

void HeaderMap::append(HeaderMap&& other) {
  reserve(fields_.size() + other.fields_.size());
  for (auto& f : other.fields_) {
    if (Field* mine = find(f.name)) {
      std::move(f.values.begin(), f.values.end(), std::back_inserter(mine->values));
      give_spare(std::move(f));
    } else {
      fields_.push_back(std::move(f));
    }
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
