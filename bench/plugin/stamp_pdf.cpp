// The stamping work of yastel-stamp without the key and the signature, as a
// program of its own so that the benchmark measures it in a child process
// exactly as it measures qpdf: read the PDF, decode the picture, place it,
// write the whole file.
//   yastel_stamp_pdf INPUT.pdf OUTPUT.pdf PICTURE [PAGE]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/stamp/pdf_stamp.h"
#include "plugin/stamp/seal_image.h"
#include "plugin/stamp/stamp_error.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: yastel_stamp_pdf INPUT.pdf OUTPUT.pdf PICTURE [PAGE]\n";
    return 2;
  }
  try {
    std::ifstream in(argv[3], std::ios::binary);
    const std::vector<std::uint8_t> picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vz::stamp::PdfDocument document(argv[1]);
    vz::stamp::Placement placement;
    placement.page = argc > 4 ? std::stoi(argv[4]) : 0;
    document.stamp(vz::stamp::decodeSealImage(picture), placement);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) throw vz::stamp::StampError(std::string("cannot create ") + argv[2]);
    document.write(out, argv[2]);
    if (std::fclose(out) != 0) throw vz::stamp::StampError(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "yastel_stamp_pdf: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
