// The platform layer's units live beside this file; this one keeps the
// library non-empty while they are added.
namespace qorv_platform_detail {
int LibraryPresent() { return 1; }
}  // namespace qorv_platform_detail
