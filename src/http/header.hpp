#pragma once
// A header map: canonical key to the ordered list of its values.
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A token of RFC 9110 (a method, a field name): one or more tchars.
bool is_token(std::string_view s);

class Header {
public:
    // Kept sorted by key, so fields go out in the order of their names. A
    // head has a handful of fields: one array beats a tree's node a field.
    using Entry = std::pair<std::string, std::vector<std::string>>;
    using Map = std::vector<Entry>;

    // "content-type" -> "Content-Type"; a key holding a character that is not
    // allowed in a field name is returned unchanged.
    static std::string canonical_key(std::string_view key);

    void add(std::string_view key, std::string value);
    void set(std::string_view key, std::string value);
    void del(std::string_view key);
    // First value, or empty.
    std::string get(std::string_view key) const;
    bool has(std::string_view key) const;
    const std::vector<std::string>* values(std::string_view key) const;
    void clear() { map_.clear(); }
    bool empty() const { return map_.empty(); }

    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }

private:
    std::vector<std::string>& slot(std::string_view key);
    Map::const_iterator find(std::string_view key) const;

    Map map_;
};

}  // namespace http
