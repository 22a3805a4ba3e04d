/*
 * Chooses, builds and shares CRC objects for polynomials of degree 8 to 128, and joins the CRCs of
 * two adjacent pieces of data. CRC::Default takes its degree's polynomial from poly_list and hands
 * it to MakeDefault, which returns the object already listed for that degree and roll length or
 * has NewInternal make one. NewInternal picks an implementation and BuildCRC fills in its fields
 * and tables; NewTableCRC enters at that last stage with the table implementation. The lists of
 * default objects are the only mutable shared state here, and crc_mu guards them.
 */
#include "util/hash/crc.h"

#include <atomic>

#include "core/base/internal/raw_logging.h"
#include "core/synchronization/mutex.h"
#include "util/hash/internal/crc_internal.h"

CRC::~CRC() = default;

// Turns the CRC of A in *lo and *hi into that of A followed by B, given B's CRC and its length in
// bytes, without reading either's data. B's CRC already carries the effect of the empty start
// value, so that value has to come out of A's CRC first or it would count twice. When A is empty,
// the first XOR leaves 0, zero bytes keep it at 0, and the result is B's CRC.
void CRC::Concat(uint64_t* lo, uint64_t* hi, uint64_t b_lo, uint64_t b_hi,
                 int64_t b_length) const {
  uint64_t empty_lo = 0;
  uint64_t empty_hi = 0;
  Empty(&empty_lo, &empty_hi);
  // Removing the empty CRC leaves A's contribution alone, which B's bytes shift along.
  *lo ^= empty_lo;
  *hi ^= empty_hi;
  // This has to come before B's CRC is added, which would otherwise be shifted along with A's.
  ExtendByZeroes(lo, hi, b_length);
  *lo ^= b_lo;
  *hi ^= b_hi;
}

// Callers asking for the same degree and roll length share one object.
CRC* CRC::Default(int degree, size_t roll_length) {
  // The check comes before the indexing: poly_list ends at degree 128, and its entries below 8 are
  // zero fillers, not polynomials.
  RAW_CHECK(8 <= degree && degree <= 128, "precondition");
  return crc_internal::MakeDefault(degree, &crc_internal::poly_list[degree], roll_length);
}

namespace crc_internal {

// The entries must stand in the order of the CRCName values, since LookupStandardPolyByName
// indexes by value and does not compare the name stored in the entry. Each polynomial is low word,
// high word and degree, in reflected form: the top bit is the x^0 coefficient and the x^degree
// term is left out. For example, 0xe0 of degree 8 is 1110 0000 in binary, which stands for x^8 +
// x^2 + x + 1.
const StandardPoly standard_poly_list[kNumStandardPolys] = {
    {CRC::CRC8_ITU, {0xe0, 0, 8}},
    {CRC::CRC8_8D, {0xb1, 0, 8}},
    {CRC::CRC8_DALLAS, {0x8c, 0, 8}},
    {CRC::CRC8_DVB_S2, {0xab, 0, 8}},
    {CRC::CRC8_SAE_J1850, {0xb8, 0, 8}},
    {CRC::CRC10, {0x331, 0, 10}},
    {CRC::CRC11_FLEXRAY, {0x50e, 0, 11}},
    {CRC::CRC12, {0xf01, 0, 12}},
    {CRC::CRC15_CAN, {0x4cd1, 0, 15}},
    {CRC::CRC16_CCITT, {0x8408, 0, 16}},
    {CRC::CRC16_DNP, {0xa6bc, 0, 16}},
    {CRC::CRC16_IBM, {0xa001, 0, 16}},
    {CRC::CRC24, {0xdf3261, 0, 24}},
    {CRC::CRC30_CDMA, {0x38e74301, 0, 30}},
    {CRC::CRC32_IEEE, {0xedb88320, 0, 32}},
    {CRC::CRC32C, {0x82f63b78, 0, 32}},
    {CRC::CRC32K, {0xeb31d82e, 0, 32}},
    {CRC::CRC64_ISO, {0xd800000000000000ULL, 0, 64}},
    {CRC::CRC64_ECMA, {0xc96c5795d7870f42ULL, 0, 64}},
};

// One reflected polynomial per degree, its x^0 coefficient set; those of degrees 8, 16, 32, 64
// and 128 are fixed by their users, the others are irreducible ones chosen once.
const CRC::Poly poly_list[kMaxDegree + 1] = {
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0x00000000000000afULL, 0x0000000000000000ULL, 8},
    {0x00000000000001eaULL, 0x0000000000000000ULL, 9},
    {0x0000000000000387ULL, 0x0000000000000000ULL, 10},
    {0x0000000000000454ULL, 0x0000000000000000ULL, 11},
    {0x0000000000000bb9ULL, 0x0000000000000000ULL, 12},
    {0x00000000000017d7ULL, 0x0000000000000000ULL, 13},
    {0x00000000000034f4ULL, 0x0000000000000000ULL, 14},
    {0x00000000000052e3ULL, 0x0000000000000000ULL, 15},
    {0x0000000000009f18ULL, 0x0000000000000000ULL, 16},
    {0x0000000000012be0ULL, 0x0000000000000000ULL, 17},
    {0x00000000000333b2ULL, 0x0000000000000000ULL, 18},
    {0x00000000000494acULL, 0x0000000000000000ULL, 19},
    {0x00000000000bb143ULL, 0x0000000000000000ULL, 20},
    {0x00000000001b98c2ULL, 0x0000000000000000ULL, 21},
    {0x0000000000235d3fULL, 0x0000000000000000ULL, 22},
    {0x00000000005acb45ULL, 0x0000000000000000ULL, 23},
    {0x00000000009634bcULL, 0x0000000000000000ULL, 24},
    {0x0000000001a36853ULL, 0x0000000000000000ULL, 25},
    {0x0000000003ebe362ULL, 0x0000000000000000ULL, 26},
    {0x000000000751455bULL, 0x0000000000000000ULL, 27},
    {0x000000000c245635ULL, 0x0000000000000000ULL, 28},
    {0x000000001fdb20ddULL, 0x0000000000000000ULL, 29},
    {0x000000003a2cd0ccULL, 0x0000000000000000ULL, 30},
    {0x000000006467ae3eULL, 0x0000000000000000ULL, 31},
    {0x00000000b9e50c1dULL, 0x0000000000000000ULL, 32},
    {0x00000001fd51972bULL, 0x0000000000000000ULL, 33},
    {0x000000027f8a3495ULL, 0x0000000000000000ULL, 34},
    {0x000000057477dc10ULL, 0x0000000000000000ULL, 35},
    {0x0000000a08ca8082ULL, 0x0000000000000000ULL, 36},
    {0x00000016e8bc1dc9ULL, 0x0000000000000000ULL, 37},
    {0x00000036f22b6f4aULL, 0x0000000000000000ULL, 38},
    {0x0000007fb7527bc6ULL, 0x0000000000000000ULL, 39},
    {0x000000da019c1637ULL, 0x0000000000000000ULL, 40},
    {0x00000129b1917849ULL, 0x0000000000000000ULL, 41},
    {0x0000032224c718f8ULL, 0x0000000000000000ULL, 42},
    {0x000006270c59a5faULL, 0x0000000000000000ULL, 43},
    {0x00000ea11c55e3aaULL, 0x0000000000000000ULL, 44},
    {0x00001bb685e0bbc8ULL, 0x0000000000000000ULL, 45},
    {0x00003d19eda172daULL, 0x0000000000000000ULL, 46},
    {0x000067724575dbcbULL, 0x0000000000000000ULL, 47},
    {0x0000997bfae6a007ULL, 0x0000000000000000ULL, 48},
    {0x000153bc5e7e8b13ULL, 0x0000000000000000ULL, 49},
    {0x000331548b1b7f38ULL, 0x0000000000000000ULL, 50},
    {0x0007bdcf98f5a609ULL, 0x0000000000000000ULL, 51},
    {0x000f04db87f166deULL, 0x0000000000000000ULL, 52},
    {0x00161cb85cdc0323ULL, 0x0000000000000000ULL, 53},
    {0x00276619054493d6ULL, 0x0000000000000000ULL, 54},
    {0x007e071029197d96ULL, 0x0000000000000000ULL, 55},
    {0x00db1f2be881166fULL, 0x0000000000000000ULL, 56},
    {0x013e17914ea36714ULL, 0x0000000000000000ULL, 57},
    {0x0282fee776b868f5ULL, 0x0000000000000000ULL, 58},
    {0x05081a6a009024afULL, 0x0000000000000000ULL, 59},
    {0x0b8e694374ef259aULL, 0x0000000000000000ULL, 60},
    {0x17714f2dd404a7adULL, 0x0000000000000000ULL, 61},
    {0x2be135904c84a6e5ULL, 0x0000000000000000ULL, 62},
    {0x6ef00e8613e3da1dULL, 0x0000000000000000ULL, 63},
    {0xab0547580daac74eULL, 0x0000000000000000ULL, 64},
    {0x39de4bc47c7fb144ULL, 0x0000000000000001ULL, 65},
    {0xce6ea58fec10d302ULL, 0x0000000000000002ULL, 66},
    {0x78271580c55aed51ULL, 0x0000000000000004ULL, 67},
    {0x12790c9af070d004ULL, 0x000000000000000fULL, 68},
    {0xbd47149e7e59c2adULL, 0x000000000000001fULL, 69},
    {0xa0c54d575209e14fULL, 0x0000000000000031ULL, 70},
    {0xaac479726743380bULL, 0x0000000000000059ULL, 71},
    {0x64315dfe19e9c39eULL, 0x00000000000000a1ULL, 72},
    {0x133c89f578f8561aULL, 0x00000000000001d3ULL, 73},
    {0xde57b4ef2c5ebf9cULL, 0x0000000000000373ULL, 74},
    {0xbe4f798c5d5772dfULL, 0x00000000000005f3ULL, 75},
    {0x67ce0d54618df553ULL, 0x0000000000000ccbULL, 76},
    {0x7fb37425b6f2fc5aULL, 0x0000000000001176ULL, 77},
    {0xb8337bfecedc612fULL, 0x00000000000032edULL, 78},
    {0x8b8c836675da9728ULL, 0x000000000000501cULL, 79},
    {0x9b8aa513b0d636e8ULL, 0x000000000000f27dULL, 80},
    {0xe254a8dec1e91584ULL, 0x000000000001881bULL, 81},
    {0x9e5beab8de4fc172ULL, 0x0000000000027ccbULL, 82},
    {0x8b61fe93f28ee094ULL, 0x00000000000661b2ULL, 83},
    {0x108e8ed90bfe3f2cULL, 0x00000000000f7ae4ULL, 84},
    {0x031b0d5dcb330c6fULL, 0x00000000001f93a6ULL, 85},
    {0x669f97611343e6cdULL, 0x0000000000240f18ULL, 86},
    {0x88f855a736387a2aULL, 0x000000000052d952ULL, 87},
    {0x7948c4e32e6b2cd6ULL, 0x0000000000b25bb9ULL, 88},
    {0x6002d65c3d8ac4e3ULL, 0x00000000010f2761ULL, 89},
    {0xd3a845e0dc161757ULL, 0x0000000003da2acbULL, 90},
    {0xad833182e488491cULL, 0x0000000005e5d777ULL, 91},
    {0xe673a9e5d7f3f7c3ULL, 0x000000000c5f213aULL, 92},
    {0x97bdb01780719f24ULL, 0x000000001a974104ULL, 93},
    {0xcedd153d8d8e9360ULL, 0x0000000020f3c977ULL, 94},
    {0x3743eed09e7231d8ULL, 0x000000007778b443ULL, 95},
    {0xbc446997599e6166ULL, 0x00000000888e4cb9ULL, 96},
    {0x604dbdf4d0bbdd87ULL, 0x0000000121de72b6ULL, 97},
    {0x82b71d2b7e6569c5ULL, 0x00000003d57c996fULL, 98},
    {0x89edc5739d97a724ULL, 0x00000007e81828c5ULL, 99},
    {0xcee156ff97119085ULL, 0x0000000b528f4144ULL, 100},
    {0x3870f7b62ad3df15ULL, 0x0000001cf4a9956cULL, 101},
    {0x542599a8afa4030dULL, 0x0000002d94409eb7ULL, 102},
    {0x823af62720445a44ULL, 0x0000007476f9fa87ULL, 103},
    {0x04e3de4b6b3a917fULL, 0x000000f2210b0b93ULL, 104},
    {0x06be46bfef496f68ULL, 0x000001d846f3cd95ULL, 105},
    {0xc94890001b3ab10bULL, 0x000003de50ade4aaULL, 106},
    {0x82b7832181ad6d9bULL, 0x0000050bf0a9241aULL, 107},
    {0xd0d6c0169b6c2d86ULL, 0x00000f8b9cd104d7ULL, 108},
    {0x8a72c2438fa65c62ULL, 0x00001e8edddf3767ULL, 109},
    {0x94348f411623af13ULL, 0x000031ea52a936b3ULL, 110},
    {0xcc8b9a9dd5a59ff7ULL, 0x00004e228af3c042ULL, 111},
    {0xcfc07eac91da9c4dULL, 0x0000898f17805eb1ULL, 112},
    {0x9cccdc77631f432cULL, 0x0001ede73766ff99ULL, 113},
    {0x61fc9e8ffe1036daULL, 0x00036c07c69e6752ULL, 114},
    {0x2caa34715b9bd83aULL, 0x00040d45a091d795ULL, 115},
    {0xd1b809221de1132eULL, 0x000fc048aeafb722ULL, 116},
    {0xbde04448e5dea3a7ULL, 0x0012c331a49085f5ULL, 117},
    {0x47bd5114c0728800ULL, 0x003f71396e185879ULL, 118},
    {0x5f007b7e103807d3ULL, 0x0056416ccde20174ULL, 119},
    {0x8cbe194d68da8c49ULL, 0x00f291593193f3efULL, 120},
    {0xdb93fe6b76f10587ULL, 0x01edd30db741b7a2ULL, 121},
    {0xf23ffa4382176f32ULL, 0x03619baf7c8e32aeULL, 122},
    {0xcdc3956f9bd80580ULL, 0x04a752ac7bfe7a88ULL, 123},
    {0x93e511a102915d5dULL, 0x0c856897330c4194ULL, 124},
    {0x542fca086d3fffbbULL, 0x1f77482ec6649e02ULL, 125},
    {0xdf2ab8c02aebf752ULL, 0x34444aa3e626ea24ULL, 126},
    {0x1835ac01e6ec92acULL, 0x6db5ecec2ba98662ULL, 127},
    {0x21fe865c87bc0e61ULL, 0xeca61dca77452c88ULL, 128},
};

// Returns a pointer into the static table, which the caller must not free, or null for a value
// outside it, such as an integer cast to CRCName.
const CRC::Poly* LookupStandardPolyByName(CRC::CRCName name) {
  const int index = static_cast<int>(name);
  if (index < 0 || index >= kNumStandardPolys) return nullptr;
  return &standard_poly_list[index].poly;
}

namespace {

// Guards the lists of default objects; lookups of an existing one take it as reader.
core::Mutex crc_mu;
// One singly linked list per degree, chained through next_ and empty at start-up. Objects on the
// same list differ in roll length.
CRCImpl* crc_defaults[kMaxDegree + 1];

// The caller must hold crc_mu, as reader or writer, and must have checked degree, which is used as
// an index here.
CRCImpl* FindDefault(int degree, size_t roll_length) {
  for (CRCImpl* p = crc_defaults[degree]; p != nullptr; p = p->next_) {
    if (p->roll_length_ == roll_length) return p;
  }
  return nullptr;
}

}  // namespace

// The key is degree and roll_length only. The polynomial is used just when an object is made, so
// callers must pass the same one for a given degree, as CRC::Default does by taking it from
// poly_list. The degree must be in range already, because the lookup indexes with it before
// NewInternal checks it.
CRCImpl* MakeDefault(int degree, const CRC::Poly* poly, size_t roll_length) {
  {
    // The inner block releases the reader lock before the writer lock is requested; asking for the
    // second while holding the first would deadlock.
    core::ReaderMutexLock lock(&crc_mu);
    if (CRCImpl* found = FindDefault(degree, roll_length)) return found;
  }
  core::WriterMutexLock lock(&crc_mu);
  // Another thread may have added the same object between the two locks, so the search is
  // repeated. Without it, two threads could each list an object for one key and callers would no
  // longer share one.
  if (CRCImpl* found = FindDefault(degree, roll_length)) return found;
  // Runs with crc_mu held as writer, so nothing reached from here may call CRC::Default. Other
  // lookups wait until the tables are built, and so do not see a half-built object.
  CRCImpl* made = CRCImpl::NewInternal(poly->lo, poly->hi, degree, roll_length);
  // These fields are set after NewInternal returns because BuildCRC resets both is_default_ and
  // next_.
  made->is_default_ = true;
  made->next_ = crc_defaults[degree];
  crc_defaults[degree] = made;
  return made;
}

// Makes a new object on every call and lists it nowhere; MakeDefault does the listing.
CRCImpl* CRCImpl::NewInternal(uint64_t lo, uint64_t hi, int degree, size_t roll_length) {
  RAW_CHECK(8 <= degree && degree <= 128, "precondition");
  RAW_CHECK(lo != 0 || hi != 0, "precondition");
  // The first non-null answer wins. A TryNew function returns null when it does not take the
  // polynomial or the machine, and the table implementation is the fallback for every degree from
  // 8 to 128.
  CRCImpl* result = TryNewCRC32AcceleratedX86ARMCombined(lo, hi, degree);
  if (result == nullptr) result = TryNewCRCHWPolyMul(lo, hi, degree);
  if (result == nullptr) result = AllocateTableCRC(degree);
  return BuildCRC(result, lo, hi, degree, roll_length);
}

// The common last stage for every implementation: it completes the allocated object and returns
// the same pointer.
CRCImpl* BuildCRC(CRCImpl* crc, uint64_t lo, uint64_t hi, int degree, size_t roll_length) {
  crc->is_default_ = false;
  crc->next_ = nullptr;
  crc->roll_length_ = roll_length;
  crc->degree_ = degree;
  // Integer division, so degrees 32 and 33 both give 17, and 128 gives 65.
  crc->rotation_ = degree / 2 + 1;
  crc->poly_lo_ = lo;
  crc->poly_hi_ = hi;
  // Must come last: InitTables gets no arguments, so the degree and polynomial have to be in the
  // fields by now.
  crc->InitTables();
  return crc;
}

// Skips the accelerated choices whatever the processor offers. The object is new on each call and
// not on the default lists, so a later CRC::Default will not return it.
CRCImpl* NewTableCRC(uint64_t lo, uint64_t hi, int degree, size_t roll_length) {
  RAW_CHECK(8 <= degree && degree <= 128, "precondition");
  RAW_CHECK(lo != 0 || hi != 0, "precondition");
  return BuildCRC(AllocateTableCRC(degree), lo, hi, degree, roll_length);
}

}  // namespace crc_internal
