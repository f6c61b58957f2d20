// The loopback world of an edge verification as a process, for the end-to-end run:
//   quorvel-fake-world <profile-path> [snp|sgx]
// writes the test network profile that points the program's test build at it, prints one line
// "ready <facts as JSON>", then reads commands, one a line, answering each with "ok":
//   github-down, github-up, unlist-ceremony-key, list-ceremony-key
// It stops when its standard input closes.
#include <fstream>
#include <iostream>
#include <string>

#include "fakes/quorvel_world.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quorvel-fake-world <profile-path> [snp|sgx]\n";
    return 2;
  }
  velmora::fakes::QuorvelWorld world;
  if (argc > 2 && std::string(argv[2]) == "sgx") world.evidence = velmora::fakes::QuorvelWorld::Evidence::Sgx;
  world.publish();
  {
    std::ofstream out(argv[1]);
    out << world.profile().dump(2);
  }
  auto snp = world.snp.report(snp_test::ReportRecipe{});
  nlohmann::ordered_json facts;
  facts["edgeUrl"] = world.edge_url();
  facts["githubUrl"] = world.github_url();
  facts["websiteUrl"] = world.website_url();
  facts["owner"] = world.owner;
  facts["edgeSpki"] = world.edge_spki;
  facts["buildVersion"] = world.build_version;
  facts["codeHash"] = world.code_hash;
  facts["goldenVersion"] = world.golden_version;
  facts["manifestEpoch"] = world.manifest_epoch;
  facts["measurement"] = world.measurement().to_json();
  facts["launchMeasurementHex"] = world.snp_measurement_hex();
  facts["launchDigest"] = world.launch_digest();
  facts["chipIdHex"] = velmora::core::hex_encode(std::span(snp).subspan(416, 64));
  facts["mrenclave"] = world.mrenclave();
  std::cout << "ready " << facts.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "github-down") world.github_down = true;
    else if (line == "github-up") world.github_down = false;
    else if (line == "unlist-ceremony-key") world.ceremony_lists_key = false;
    else if (line == "list-ceremony-key") world.ceremony_lists_key = true;
    else {
      std::cout << "unknown " << line << std::endl;
      continue;
    }
    world.publish();
    std::cout << "ok" << std::endl;
  }
  return 0;
}
