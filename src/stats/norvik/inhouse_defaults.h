// The parts of the request-tag library's flag defaults that name particular services of the
// organisation running the program: a storage root's CID, a file-system client's tag-key prefix,
// one in-house tag key, per-key quotas of in-house services and the trace collector's address.
// This program runs none of those services, so each is a placeholder of the expected shape and
// length; a deployment replaces them here, in one place.
#ifndef STATS_NORVIK_INHOUSE_DEFAULTS_H_
#define STATS_NORVIK_INHOUSE_DEFAULTS_H_

namespace stats_norvik {
namespace inhouse_defaults {

// The first alternative of norvik_blacklist_regexp_for_cid: the CID prefix of a storage
// service's root, as "cid:" + prefix + ".*".
inline constexpr char kStorageRootCidPattern[] = "cid:storage_root.*";

// The one alternative of the computed norvik_blacklist_regexp_for_outgoing_tags: the tag-key
// prefix of the cluster file system's client, as prefix + ".*:.*".
inline constexpr char kFileSystemClientKeyPattern[] = "fsclient_.*:.*";

// A four-letter tag key that the library itself never propagates.
inline constexpr char kInternalTagKey[] = "Hops";

// 59 "key:quota" pairs of unique incoming values allowed for keys of particular services, quotas
// between 50 and 1000.
inline constexpr char kPerKeyQuotaForIncomingTags[] =
    "svc01_key:50,svc02_key:100,svc03_key:150,svc04_key:200,svc05_key:250,svc06_key:300,"
    "svc07_key:400,svc08_key:500,svc09_key:750,svc10_key:1000,svc11_key:50,svc12_key:100,"
    "svc13_key:150,svc14_key:200,svc15_key:250,svc16_key:300,svc17_key:400,svc18_key:500,"
    "svc19_key:750,svc20_key:1000,svc21_key:50,svc22_key:100,svc23_key:150,svc24_key:200,"
    "svc25_key:250,svc26_key:300,svc27_key:400,svc28_key:500,svc29_key:750,svc30_key:1000,"
    "svc31_key:50,svc32_key:100,svc33_key:150,svc34_key:200,svc35_key:250,svc36_key:300,"
    "svc37_key:400,svc38_key:500,svc39_key:750,svc40_key:1000,svc41_key:50,svc42_key:100,"
    "svc43_key:150,svc44_key:200,svc45_key:250,svc46_key:300,svc47_key:400,svc48_key:500,"
    "svc49_key:750,svc50_key:1000,svc51_key:50,svc52_key:100,svc53_key:150,svc54_key:200,"
    "svc55_key:250,svc56_key:300,svc57_key:400,svc58_key:500,svc59_key:750";

// The trace collector's address shown on the request-tracing page (31 characters).
inline constexpr char kTracingCollectorUrl[] = "http://trace-collector.invalid/";

}  // namespace inhouse_defaults
}  // namespace stats_norvik

#endif  // STATS_NORVIK_INHOUSE_DEFAULTS_H_
