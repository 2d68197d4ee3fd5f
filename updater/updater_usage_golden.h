// The usage lines the updater prints after its banner, as its tests expect
// them word for word: the one golden copy the unit and scenario tests share.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string> kUpdaterUsageGolden = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to ZetoUpgrade.tar, default to mv hda1.tgz to ZetoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};
