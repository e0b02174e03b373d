// A read into the caller's array that the library refuses (the array's
// extents are not those of the image, the file's values can not be converted
// into the array's type, the index lies past the stack) changes no byte of
// the array: small files, whose values the open reads with their header in
// one call, as well as large ones, MRC and TIFF alike.

#include <nurvel/nurvel.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/temporary_directory.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;

constexpr unsigned char poison = 0xa5;

struct file_case {
  char const *name;
  char const *extension;
  // Of one image, square.
  std::uint64_t side;
};

// Of 64 bytes of values, well under what a read places at the open, and of
// 1 MiB, far over it.
constexpr file_case files[] = {
    {"a small MRC file", ".mrcs", 4},
    {"a large MRC file", ".mrcs", 512},
    {"a small TIFF file", ".tif", 4},
    {"a large TIFF file", ".tif", 512},
};

enum class refusal { other_extents, other_type, index_past_stack };

struct refusal_case {
  char const *name;
  refusal kind;
};

constexpr refusal_case refusals[] = {
    // As many bytes as the image's, in another shape.
    {"other extents", refusal::other_extents},
    // Complex values into a real array of as many bytes.
    {"another type", refusal::other_type},
    {"an index past the stack", refusal::index_past_stack},
};

// A stack of two images; complex ones for the refused type.
void write_stack_file(std::string const &path, std::uint64_t side,
                      numerical_type type) {
  extents_t const extents{2, side, side};
  array values = make_array(make_contiguous_array_descriptor(extents, type));
  auto const bytes = 2 * side * side * get_size(type);
  for (std::uint64_t i = 0; i < bytes; ++i)
    values.get_data()[i] = static_cast<std::byte>(i * 7 + 1);
  write_stack(const_array_ref(values), path,
              *image_file_write_format_selector::get_shared(), type,
              image_metadata());
}

TEST(refused_read, changes_no_byte_of_the_array) {
  testing::temporary_directory const folder;
  file_image_reader_provider provider(
      image_file_read_format_selector::get_shared());
  for (file_case const &file : files) {
    for (refusal_case const &refused : refusals) {
      SCOPED_TRACE(std::string(file.name) + ", " + refused.name);
      std::string const path =
          folder.path_of(std::string(refused.name) + "-" +
                         std::to_string(file.side) + file.extension);
      bool const complex = refused.kind == refusal::other_type;
      // TIFF holds no complex values: its refused type is an index
      // past the stack read into an array of another type.
      bool const tiff_complex =
          complex && std::string(file.extension) == ".tif";
      write_stack_file(path, file.side,
                       complex && !tiff_complex
                           ? numerical_type::complex_float32
                           : numerical_type::float32);
      std::uint64_t const side = file.side;
      extents_t extents{side, side};
      numerical_type type =
          complex ? numerical_type::float64 : numerical_type::float32;
      std::uint64_t index = 1;
      if (refused.kind == refusal::other_extents)
        extents = {side / 2, side * 2};
      if (refused.kind == refusal::index_past_stack || tiff_complex)
        index = 2;
      array destination =
          make_array(make_contiguous_array_descriptor(extents, type));
      std::uint64_t const bytes = side * side * get_size(type);
      std::memset(destination.get_data(), poison, bytes);

      EXPECT_ANY_THROW(
          read(array_ref(destination), image_location(path, index), provider));
      std::vector<unsigned char> const expected(bytes, poison);
      EXPECT_EQ(std::memcmp(destination.get_data(), expected.data(), bytes), 0);
    }
  }
}

} // namespace
} // namespace nurvel
