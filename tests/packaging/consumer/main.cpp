#include <nurvel/nurvel.hpp>

#include <iostream>

int main() {
    auto const version = nurvel::get_library_version();
    std::cout << version.major << '.' << version.minor << '.' << version.patch << '\n';
    return 0;
}
