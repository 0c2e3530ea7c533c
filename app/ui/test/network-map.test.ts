import { createSSRApp, h, type VNode } from "vue";
import { renderToString } from "vue/server-renderer";
import { describe, expect, it } from "vitest";
import NetworkMap from "../src/components/network/NetworkMap";
import { joinContact, rimArcPath, wedgePath, type NetworkLayout } from "../src/lib/network";
import type { ActResult } from "../src/lib/selectors";

const layout: NetworkLayout = {
  width: 640,
  height: 480,
  cx: 320,
  cy: 240,
  r0: 48,
  r1: 212,
  you: { x: 320, y: 240 },
  orbits: [92, 144, 196],
  territories: [{ id: "acme", label: "Acme", color: "#406fba", fill: "#daecfd", stroke: "#406fba", a0: 0, a1: 90, more: 2, labelX: 485, labelY: 405 }],
  nodes: [
    {
      id: "jane",
      slug: "jane",
      label: "Jane Roe",
      kind: "person",
      correspondence: null,
      automated: false,
      list: false,
      citation: { quote: "", span: [], source_file: "", text: "" },
      contains: [],
      x: 385,
      y: 305,
      orgId: "acme",
      color: "#406fba",
      initials: "JR",
      name: "Jane",
    },
  ],
  moreOrgs: 1,
};

async function render(selectedId: string | null): Promise<string> {
  return renderToString(createSSRApp({ render: () => h(NetworkMap, { layout, selectedId }) }));
}

/** The component's own tree, with a recorder in place of the parent's listeners. */
function tree(selectedId: string | null): { root: VNode; emitted: unknown[][] } {
  const emitted: unknown[][] = [];
  const setup = (NetworkMap as unknown as { setup: (props: unknown, ctx: unknown) => () => VNode }).setup;
  const draw = setup({ layout, selectedId }, { emit: (...args: unknown[]) => emitted.push(args), attrs: {}, slots: {}, expose() {} });
  return { root: draw(), emitted };
}

function find(node: VNode, test: (props: Record<string, unknown>) => boolean): VNode[] {
  const found: VNode[] = [];
  const walk = (n: VNode): void => {
    if (n.props !== null && test(n.props)) found.push(n);
    if (Array.isArray(n.children)) for (const child of n.children) if (child !== null && typeof child === "object") walk(child as VNode);
  };
  walk(node);
  return found;
}

describe("NetworkMap", () => {
  it("draws orbits, wedges, the owner, people and the more button from the layout", async () => {
    const wedge = wedgePath(48, 212, 0, 90);
    const rim = rimArcPath(212, 0, 90);
    expect([wedge, rim]).toEqual(["M 532 240 A 212 212 0 0 1 320 452 L 320 288 A 48 48 0 0 0 368 240 Z", "M 531.71 251.1 A 212 212 0 0 1 331.1 451.71"]);
    expect(await render(null)).toBe(
      '<svg class="network-map" viewBox="0 0 640 480" width="100%" role="group" aria-label="People around you, grouped by organization">' +
        "<title>Relationship graph</title><desc>Closest people sit toward the center. Each colored slice is an organization.</desc>" +
        '<circle class="network-map__orbit" cx="320" cy="240" r="92" fill="none"></circle>' +
        '<circle class="network-map__orbit" cx="320" cy="240" r="144" fill="none"></circle>' +
        '<circle class="network-map__orbit" cx="320" cy="240" r="196" fill="none"></circle>' +
        '<g class="network-map__territory">' +
        `<path class="network-map__wedge" d="${wedge}" fill="#daecfd" stroke="#406fba" stroke-width="1" stroke-opacity="0.35" role="button" tabindex="0" aria-label="Acme, 2 more" data-territory="acme"></path>` +
        `<path class="network-map__rim" d="${rim}" fill="none" stroke="#406fba" stroke-width="3" stroke-linecap="round"></path>` +
        '<text class="network-map__org-label" x="485" y="405" fill="#406fba" text-anchor="middle">Acme</text>' +
        '<text class="network-map__org-more" x="485" y="417" fill="#406fba" text-anchor="middle">2 more</text></g>' +
        '<g class="network-map__you" role="img" aria-label="You">' +
        '<circle class="network-map__you-ring" cx="320" cy="240" r="28" fill="none"></circle>' +
        '<circle class="network-map__you-disc" cx="320" cy="240" r="16"></circle>' +
        '<text x="320" y="244" text-anchor="middle" font-size="9" font-weight="700">You</text></g>' +
        '<g class="network-map__node" role="button" tabindex="0" aria-label="Jane Roe" aria-pressed="false" data-network-node="jane">' +
        '<circle class="network-map__disc" cx="385" cy="305" r="16" fill="#406fba"></circle>' +
        '<text class="network-map__initials" x="385" y="309" text-anchor="middle">JR</text>' +
        '<text class="network-map__name" x="385" y="333" text-anchor="middle">Jane</text></g>' +
        '<g class="network-map__more-orgs" role="button" tabindex="0" aria-label="1 more organization">' +
        '<rect x="236" y="438" width="168" height="28" rx="14"></rect><text x="320" y="456" text-anchor="middle">1 more organization</text></g></svg>',
    );
  });

  it("rings the selected person and marks it pressed", async () => {
    const html = await render("jane");
    expect(html).toContain('<g class="network-map__node is-selected" role="button" tabindex="0" aria-label="Jane Roe" aria-pressed="true" data-network-node="jane"><circle class="network-map__selection" cx="385" cy="305" r="21" fill="none" stroke="#406fba" stroke-width="2"></circle>');
  });

  it("a click, Enter or Space reports the person, the wedge or the more button; other keys nothing", () => {
    const { root, emitted } = tree(null);
    const [node] = find(root, (props) => props["data-network-node"] === "jane");
    const [wedge] = find(root, (props) => props["data-territory"] === "acme");
    const [more] = find(root, (props) => props.class === "network-map__more-orgs");
    let stopped = 0;
    let prevented = 0;
    const event = (key?: string) => ({ key, stopPropagation: () => (stopped += 1), preventDefault: () => (prevented += 1) });
    (node!.props!.onClick as (e: unknown) => void)(event());
    (node!.props!.onKeydown as (e: unknown) => void)(event("Enter"));
    (node!.props!.onKeydown as (e: unknown) => void)(event("Tab"));
    (wedge!.props!.onKeydown as (e: unknown) => void)(event(" "));
    (wedge!.props!.onClick as (e: unknown) => void)(event());
    (more!.props!.onClick as (e: unknown) => void)(event());
    expect(emitted).toEqual([["select", "jane"], ["select", "jane"], ["open-org", "acme"], ["open-org", "acme"], ["more-orgs"]]);
    // The click on a person does not reach the wedge under it.
    expect([stopped, prevented]).toEqual([3, 2]);
  });
});

describe("joining the Network", () => {
  const store = (answer: ActResult) => {
    const sent: unknown[][] = [];
    return { sent, joinNetwork: async (...args: unknown[]) => (sent.push(args), answer) };
  };

  it("sends the trimmed slug and answers the slug the act settled on", async () => {
    const accepting = store({ ok: true, error: "", outputs: { slug: "jane-roe" } });
    expect(await joinContact(accepting, "  jane ", "met at the fair")).toEqual({ ok: true, error: "", slug: "jane-roe" });
    expect(accepting.sent).toEqual([["jane", "met at the fair"]]);
    const plain = store({ ok: true, error: "", outputs: {} });
    expect(await joinContact(plain, "bo")).toEqual({ ok: true, error: "", slug: "bo" });
  });

  it("an empty slug sends nothing; a refusal answers its words or the fallback", async () => {
    const none = store({ ok: true, error: "", outputs: {} });
    expect(await joinContact(none, "  ")).toEqual({ ok: false, error: "No contact was named.", slug: "" });
    expect(none.sent).toEqual([]);
    expect(await joinContact(store({ ok: false, error: "Not allowed.", failure: "denied", outputs: {} }), "bo")).toEqual({ ok: false, error: "Not allowed.", slug: "bo" });
    expect(await joinContact(store({ ok: false, error: "", failure: "fault", outputs: {} }), "bo")).toEqual({ ok: false, error: "The knowledge layer would not take this contact.", slug: "bo" });
  });
});
