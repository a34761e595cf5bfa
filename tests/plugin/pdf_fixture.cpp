/*
 * Builds small test PDFs with qpdf from an empty document. writePdf appends spec.pages identical
 * pages, each with one content stream and empty resources, a MediaBox of spec.width by spec.height
 * points, a CropBox only when one is given and /Rotate only when it is non-zero, then writes the
 * whole document to the path in one pass.
 */
#include "tests/plugin/pdf_fixture.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>

namespace vz::test::stamp {

void writePdf(const std::filesystem::path& path, const PdfSpec& spec) {
  QPDF pdf;
  pdf.emptyPDF();
  for (int page = 0; page < spec.pages; ++page) {
    // "0 g" sets a black fill and "20 20 100 100 re f" fills the 100 x 100 pt square at (20, 20);
    // every page shares this drawing.
    QPDFObjectHandle content = pdf.newStream("0 g 20 20 100 100 re f\n");
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    dict.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, spec.width, spec.height)));
    dict.replaceKey("/Contents", content);
    dict.replaceKey("/Resources", QPDFObjectHandle::newDictionary());
    if (spec.cropBox) {
      const auto& box = *spec.cropBox;
      dict.replaceKey("/CropBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(box[0], box[1], box[2], box[3])));
    }
    if (spec.rotate != 0) dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(spec.rotate));
    // Passing false adds the page after those already added, so page 1 is the first one made.
    pdf.addPage(pdf.makeIndirectObject(dict), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.write();
}

}  // namespace vz::test::stamp
