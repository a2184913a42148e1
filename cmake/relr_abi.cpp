// Linked into an executable whose relative relocations lld packs into DT_RELR. The C
// library's loader processes that table only in an object that depends on the version
// GLIBC_ABI_DT_RELR (an older loader then refuses the executable instead of running it
// unrelocated), and lld of this generation does not add the dependency by itself: the
// address of the version's marker symbol below is what makes lld record it. Kept in the
// link by -u (see cmake/link.cmake).
extern "C" {
extern const char GLIBC_ABI_DT_RELR __attribute__((weak));
extern const void* const tavix_relr_abi;
const void* const tavix_relr_abi = &GLIBC_ABI_DT_RELR;
}
