/*
 * Keeps one device ID per data directory: an existing file decides the result, even when its
 * content is rejected, and a new ID is made only when there is no file.
 */
#include "terminals/history/device_identity.h"

#include <cerrno>

#include "common/file_write.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/uuid.h"

namespace corvanta {

Result<std::string> load_or_create_terminal_device_id(const std::string& data_dir) {
  const std::string path = data_dir + "/terminal-device-id";
  std::string contents;
  int err = read_file(path, &contents);
  if (err == 0) {
    // The ID is compared byte for byte with every record's deviceId, and JSON
    // can only carry it faithfully when it is valid UTF-8.
    if (!valid_utf8(contents)) {
      return fail("could not read terminal device identity: stream did not contain valid UTF-8");
    }
    return required_text(contents, "terminal device ID", 200);
  }
  // Only ENOENT may go on to creation: after a permission or I/O error, a new ID could replace the
  // existing one, and records carrying the old deviceId would no longer match.
  if (err != ENOENT) return fail("could not read terminal device identity: " + os_error_text(err));

  std::string device_id = new_uuid();
  WriteFailure failure;
  // A failed save fails the call, because an unsaved ID would differ on the next call.
  if (!write_file_atomically(path, device_id, &failure)) {
    switch (failure.stage) {
      case WriteStage::prepare:
        return fail("could not create terminal device identity: " + failure.error);
      case WriteStage::write:
        return fail("could not save terminal device identity: " + failure.error);
      case WriteStage::commit:
        return fail("could not commit terminal device identity: " + failure.error);
    }
  }
  return device_id;
}

}  // namespace corvanta
