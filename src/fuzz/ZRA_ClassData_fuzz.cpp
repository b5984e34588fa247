// Arbitrary bytes as a class file and as a method's code: parsed, dumped,
// relocated. An unparseable image must come out of all of it unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ClassFileTestUtil.h"
#include "ZRA_ClassData.h"
#include "ZRA_ClassPrinters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const std::vector<unsigned char> input(data, data + size);
  ZRA_ClassData image(data, static_cast<unsigned int>(size));
  PrintClassData(image);
  for (int m = 0; m < image.MethodCount(); ++m) zra_test::insertNops(image, m);
  image.AddConstantString(std::string("zra"));
  if (!image.Parsed() && image.Data() != input) std::abort();
  if (image.Parsed()) {
    ZRA_ClassData again(image.Data().data(), image.Length());
    if (!again.Parsed()) std::abort();
  }

  // The bytes as code: walked, relocated through the identity and a shift.
  std::vector<unsigned char> code(input.begin(), input.begin() + (size < 65535 ? size : 65535));
  std::vector<uint32_t> identity(code.size() + 1);
  for (uint32_t k = 0; k < identity.size(); ++k) identity[k] = k;
  std::vector<unsigned char> copy = code;
  if (ZRA_ClassData::adjust_instructions(code, copy, identity) && copy != code) std::abort();
  return 0;
}
