/*
 * Builds the progress form, sizes it in dialog units and gives JobWindow its bar.
 */
#include "tests/progress/progress_window.h"

#include "ui/dialog_units.h"

namespace vz::progress_test {

CDialog_Progress::CDialog_Progress(progress::Job& job) : JobWindow(job) {
  form_.setupUi(this);
  ui::applyDialogUnits(*this);
  setProgressBar(*form_.progressBar);
}

}  // namespace vz::progress_test
