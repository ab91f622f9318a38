import { describe, expect, it } from "vitest";
import { filterRules, groupRules, ruleCountText, ruleLetter } from "../../src/settings/DictionaryIndex";

describe("dictionary letter groups", () => {
  it.each([
    ["apple", "A"],
    ["  Éclair", "E"],
    ["ölfass", "O"],
    ["3d print", "0–9"],
    ["٣ arabic digit", "0–9"],
    ["_underscore", "#"],
    ["Ωmega", "#"],
    ["", "#"],
  ])("%j belongs to %s", (source, letter) => expect(ruleLetter(source)).toBe(letter));

  it("orders the groups A to Z, then digits, then the rest, each by source ignoring case and accents, numbers by value", () => {
    const rules = ["#tag", "beta", "item 10", "Alpha", "item 2", "élan", "2fa", "Ärger", "apple"].map((source) => ({ source }));
    expect(groupRules(rules).map((group) => [group.letter, group.rules.map((rule) => rule.source)])).toEqual([
      ["A", ["Alpha", "apple", "Ärger"]],
      ["B", ["beta"]],
      ["E", ["élan"]],
      ["I", ["item 2", "item 10"]],
      ["0–9", ["2fa"]],
      ["#", ["#tag"]],
    ]);
  });

  it("finds rules by source and replacement together and counts what it shows", () => {
    const rules = [
      { source: "teh", replacement: "the" },
      { source: "cube ctl", replacement: "kubectl" },
    ];
    expect(filterRules(rules, " CTL kube ").map((rule) => rule.source)).toEqual(["cube ctl"]);
    expect(filterRules(rules, "  ")).toBe(rules);
    expect(ruleCountText(1, 2, true)).toBe("1 of 2 rules");
    expect(ruleCountText(1, 1, false)).toBe("1 rule");
    expect(ruleCountText(16, 16, false)).toBe("16 rules");
  });
});
