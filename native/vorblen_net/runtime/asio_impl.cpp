// Asio's separately compiled functions (ASIO_SEPARATE_COMPILATION), for every unit of the
// library and its tests.
#include <asio/impl/src.hpp>
