#pragma once

#include <complex>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/bimap.hpp>

/// The six standard polarizations: letter <-> (theta, phi). Two-way so that parsing looks up by
/// letter and printing the "P" tag looks up by the exact pair.
using polarization_table = boost::bimap<char, std::pair<float, float>>;

/// Filled before any call (static initialization of this translation unit), never changed.
extern const polarization_table polarization_map;

/// The named tags of one photon: tag name -> single-precision complex value, written as
/// comma-separated tag:value pairs (P:H,t:0.5,w:(1,-2)). A plain value; no shared state.
class annotation {
  public:
    using map_type = std::map<std::string, std::complex<float>>;
    using const_iterator = map_type::const_iterator;

    /// An empty annotation.
    annotation() = default;
    /// Parses `text`; throws as `parse` does and then no object exists.
    explicit annotation(std::string_view text);

    /// Adds the tags written in `text`. Pairs are inserted one by one, so on a throw the pairs
    /// before the failing one stay inserted.
    /// Throws std::invalid_argument for malformed text, std::out_of_range for a number beyond
    /// single precision.
    void parse(std::string_view text);

    /// The printed value of one tag: a polarization letter for an exact "P" table value, "(re,im)"
    /// for a non-zero imaginary part, else the real part; shortest round-trip floats.
    /// Throws std::out_of_range "map::at:  key not found" for an absent tag.
    std::string str_value(const std::string& tag) const;

    /// Canonical text: "tag:value" entries in tag byte order joined by ","; "" when empty.
    std::string to_str() const;

    /// Whether both can describe the same photon: they agree on every tag but "P" that both carry.
    /// `merged` receives this annotation plus the non-"P" tags that only `other` has (it may be
    /// this annotation itself). On a false result `merged` keeps what was added so far.
    bool compatible_annotation(const annotation& other, annotation& merged) const;

    /// The tag's value, or `default_value` when the tag is absent.
    std::complex<float> get(const std::string& tag, std::complex<float> default_value) const;

    /// Read access to the tags, in tag byte order.
    const map_type& tags() const noexcept { return _tags; }
    const_iterator begin() const noexcept { return _tags.begin(); }
    const_iterator end() const noexcept { return _tags.end(); }
    const_iterator find(const std::string& tag) const { return _tags.find(tag); }
    bool contains(const std::string& tag) const { return _tags.find(tag) != _tags.end(); }
    std::size_t size() const noexcept { return _tags.size(); }
    bool empty() const noexcept { return _tags.empty(); }

    /// Same tags with equal real and imaginary parts (float comparison: NaN never equal).
    bool operator==(const annotation& other) const { return _tags == other._tags; }
    bool operator!=(const annotation& other) const { return !(*this == other); }

  private:
    map_type _tags;
};
