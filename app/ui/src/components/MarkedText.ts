// Served text with some of its ranges marked. The text is split into text nodes and
// <mark> elements; nothing is ever parsed as markup.

import { defineComponent, h, type PropType, type VNode } from "vue";

export interface MarkRange {
  start: number;
  end: number;
}

export default defineComponent({
  name: "MarkedText",
  props: {
    text: { type: String, default: "" },
    ranges: { type: Array as PropType<readonly MarkRange[]>, default: () => [] },
    markClass: { type: String, default: "" },
  },
  setup(props) {
    return () => {
      const parts: (VNode | string)[] = [];
      let at = 0;
      const sorted = [...props.ranges].filter((range) => range.end > range.start).sort((a, b) => a.start - b.start);
      for (const range of sorted) {
        const start = Math.max(at, Math.min(range.start, props.text.length));
        const end = Math.min(range.end, props.text.length);
        if (end <= start) continue;
        if (start > at) parts.push(props.text.slice(at, start));
        parts.push(h("mark", { class: props.markClass || undefined, "data-marked": "" }, props.text.slice(start, end)));
        at = end;
      }
      if (at < props.text.length) parts.push(props.text.slice(at));
      return parts;
    };
  },
});
