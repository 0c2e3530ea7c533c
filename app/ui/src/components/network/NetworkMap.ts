// The radial map of the owner's Network: draws a layout record from `lib/network` and
// nothing more. Clicks and the Enter and Space keys on a wedge, a person or the "more
// organizations" button are reported as events; the screen decides what they do.

import { defineComponent, h, type PropType, type VNode } from "vue";
import { rimArcPath, wedgePath, type MapNode, type NetworkLayout, type Territory } from "../../lib/network";

function activates(event: KeyboardEvent): boolean {
  return event.key === "Enter" || event.key === " " || event.key === "Spacebar";
}

function onActivate(run: () => void): Record<string, (event: Event) => void> {
  return {
    onClick: (event: Event) => {
      event.stopPropagation();
      run();
    },
    onKeydown: (event: Event) => {
      if (!activates(event as KeyboardEvent)) return;
      event.preventDefault();
      run();
    },
  };
}

function moreText(more: number): string {
  return `${more} more`;
}

export default defineComponent({
  name: "NetworkMap",
  props: {
    layout: { type: Object as PropType<NetworkLayout>, required: true },
    selectedId: { type: String as PropType<string | null>, default: null },
  },
  emits: {
    select: (id: string) => typeof id === "string",
    "open-org": (id: string) => typeof id === "string",
    "more-orgs": () => true,
  },
  setup(props, { emit }) {
    const territory = (t: Territory): VNode => {
      const layout = props.layout;
      const label = t.more > 0 ? `${t.label}, ${moreText(t.more)}` : t.label;
      const parts: VNode[] = [
        h("path", {
          class: "network-map__wedge",
          d: wedgePath(layout.r0, layout.r1, t.a0, t.a1),
          fill: t.fill,
          stroke: t.stroke,
          "stroke-width": 1,
          "stroke-opacity": 0.35,
          role: "button",
          tabindex: 0,
          "aria-label": label,
          "data-territory": t.id,
          ...onActivate(() => emit("open-org", t.id)),
        }),
        h("path", {
          class: "network-map__rim",
          d: rimArcPath(layout.r1, t.a0, t.a1),
          fill: "none",
          stroke: t.color,
          "stroke-width": 3,
          "stroke-linecap": "round",
        }),
        h("text", { class: "network-map__org-label", x: t.labelX, y: t.labelY, fill: t.color, "text-anchor": "middle" }, t.label),
      ];
      if (t.more > 0) {
        parts.push(
          h("text", { class: "network-map__org-more", x: t.labelX, y: t.labelY + 12, fill: t.color, "text-anchor": "middle" }, moreText(t.more)),
        );
      }
      return h("g", { class: "network-map__territory", key: `t:${t.id}` }, parts);
    };

    const node = (n: MapNode): VNode => {
      const selected = props.selectedId !== null && props.selectedId === n.id;
      const parts: VNode[] = [];
      if (selected) parts.push(h("circle", { class: "network-map__selection", cx: n.x, cy: n.y, r: 21, fill: "none", stroke: n.color, "stroke-width": 2 }));
      parts.push(h("circle", { class: "network-map__disc", cx: n.x, cy: n.y, r: 16, fill: n.color }));
      parts.push(h("text", { class: "network-map__initials", x: n.x, y: n.y + 4, "text-anchor": "middle" }, n.initials));
      parts.push(h("text", { class: "network-map__name", x: n.x, y: n.y + 28, "text-anchor": "middle" }, n.name));
      return h(
        "g",
        {
          class: ["network-map__node", { "is-selected": selected }],
          key: `n:${n.id}`,
          role: "button",
          tabindex: 0,
          "aria-label": n.label,
          "aria-pressed": selected ? "true" : "false",
          "data-network-node": n.id,
          ...onActivate(() => emit("select", n.id)),
        },
        parts,
      );
    };

    return () => {
      const layout = props.layout;
      const children: VNode[] = [
        h("title", "Relationship graph"),
        h("desc", "Closest people sit toward the center. Each colored slice is an organization."),
      ];
      for (const radius of layout.orbits) {
        children.push(h("circle", { class: "network-map__orbit", cx: layout.cx, cy: layout.cy, r: radius, fill: "none" }));
      }
      for (const t of layout.territories) children.push(territory(t));
      children.push(
        h("g", { class: "network-map__you", role: "img", "aria-label": "You" }, [
          h("circle", { class: "network-map__you-ring", cx: layout.you.x, cy: layout.you.y, r: 28, fill: "none" }),
          h("circle", { class: "network-map__you-disc", cx: layout.you.x, cy: layout.you.y, r: 16 }),
          h("text", { x: layout.you.x, y: layout.you.y + 4, "text-anchor": "middle", "font-size": 9, "font-weight": 700 }, "You"),
        ]),
      );
      for (const n of layout.nodes) children.push(node(n));
      if (layout.moreOrgs > 0) {
        const words = `${layout.moreOrgs} more organization${layout.moreOrgs === 1 ? "" : "s"}`;
        children.push(
          h("g", { class: "network-map__more-orgs", role: "button", tabindex: 0, "aria-label": words, ...onActivate(() => emit("more-orgs")) }, [
            h("rect", { x: (layout.width - 168) / 2, y: layout.height - 42, width: 168, height: 28, rx: 14 }),
            h("text", { x: layout.width / 2, y: layout.height - 24, "text-anchor": "middle" }, words),
          ]),
        );
      }
      return h(
        "svg",
        {
          class: "network-map",
          viewBox: `0 0 ${layout.width} ${layout.height}`,
          width: "100%",
          role: "group",
          "aria-label": "People around you, grouped by organization",
        },
        children,
      );
    };
  },
});
