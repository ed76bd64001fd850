#pragma once
// How the YAML reader gives the numbers it finds, in a header of its own so that a reader of the
// project configuration needs nothing else of the reader.

namespace qz {

/// How a YAML reader gives plain scalars that the YAML types make numbers.
enum class YamlNumbers {
    typed,       ///< as JSON numbers: 8.10 is the double 8.1, 010 the integer 10
    as_written,  ///< as the text written in the file: 8.10 stays "8.10", for names made of them
};

}  // namespace qz
