// The Disqus and WordPress imports of the admin tool on any file: the first byte picks the
// format (even: Disqus, odd: WordPress) and whether the run is a dry one (bit 1); the rest is
// the export. An import may refuse the file, but never crash, and a dry run leaves no file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/admin/import_xml.h"

namespace {

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/wrenfold-xml-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  g_dir = dir;
  // The import's report goes to standard output; the fuzzer's own lines to standard error.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string file = g_dir + "/export.xml";
  const std::string db = g_dir + "/import.db";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  admin::XmlImportOptions options;
  options.format =
      data[0] % 2 == 0 ? admin::ExportFormat::kDisqus : admin::ExportFormat::kWordPress;
  options.file = file;
  options.dry_run = (data[0] & 2) != 0;
  (void)admin::RunXmlImport(options, db);
  std::error_code ec;
  if (options.dry_run && std::filesystem::exists(db, ec)) std::abort();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(db + suffix, ec);
  }
  return 0;
}
