// The briefing's view of the mail sync: whether a source exists, whether a run or the
// knowledge layer's follow-up work still settles, and the lines that say so. Every
// timer ends with the component; an answer that arrives after that changes nothing.

import { computed, onBeforeUnmount, onMounted, ref, watch, type ComputedRef } from "vue";
import { buildPercent, buildStageLine } from "../../lib/build-progress";
import { followUpBusy, syncEndedLine, syncFinishedAt } from "../../lib/briefing-view";
import { isFields } from "../../lib/guards";
import { platform } from "../../platform/platform";
import type { RunFact } from "../../platform/records";
import { CONNECTED_SOURCES_KEY } from "../../platform/sources";
import { useShellStore } from "../../stores/shell";

export const SOURCE_WAIT_MS = 8_000;
export const HEALTH_POLL_MS = 2_000;
export const HEALTH_LIMIT_MS = 120_000;

export interface BriefingSync {
  known: ComputedRef<boolean>;
  settling: ComputedRef<boolean>;
  syncing: ComputedRef<boolean>;
  run: ComputedRef<RunFact | null>;
  progressLine: ComputedRef<string>;
  progressPercent: ComputedRef<number | null>;
  finishedAt: ComputedRef<string>;
  endedLine: ComputedRef<string>;
}

export function useBriefingSync(): BriefingSync {
  const store = useShellStore();
  let alive = true;

  // The source question: true at once with a source in the store, else the connection stamp.
  const stamped = ref<boolean | null>(null);
  const sourceKnown = computed<boolean | null>(() => (store.source !== null ? true : stamped.value));
  const waitOver = ref(false);
  let waitTimer: ReturnType<typeof setTimeout> | undefined;

  const run = computed<RunFact | null>(() => store.source?.current ?? null);
  const checking = computed(() => store.source === null && sourceKnown.value === true && !waitOver.value);

  const busy = ref(false);
  const healthAsked = ref(false);
  const rereading = ref(false);
  const endedRun = ref<RunFact | null>(null);
  let firstAskAt: number | null = null;
  let pollTimer: ReturnType<typeof setTimeout> | undefined;
  let polling = false;

  async function healthTurn(): Promise<void> {
    pollTimer = undefined;
    if (!alive) return;
    polling = true;
    if (run.value !== null || (firstAskAt !== null && Date.now() - firstAskAt >= HEALTH_LIMIT_MS)) {
      busy.value = false;
    } else {
      if (firstAskAt === null) firstAskAt = Date.now();
      const answered = await store.hydrateHealth();
      if (!alive) return;
      busy.value = answered && run.value === null && followUpBusy(store.klHealth);
    }
    healthAsked.value = true;
    polling = false;
    if (busy.value) pollTimer = setTimeout(() => void healthTurn(), HEALTH_POLL_MS);
  }

  watch(
    () => store.klView,
    (view) => {
      if (view !== null && !polling && pollTimer === undefined) void healthTurn();
    },
  );

  watch(
    () => [sourceKnown.value, store.klView !== null, store.source === null] as const,
    ([known, loaded, none]) => {
      if (known === true && loaded && none && waitTimer === undefined && !waitOver.value) {
        waitTimer = setTimeout(() => {
          waitOver.value = true;
        }, SOURCE_WAIT_MS);
      }
    },
    { immediate: true },
  );

  watch(run, async (current, previous) => {
    if (current !== null && (previous === null || current.runId !== previous.runId)) {
      endedRun.value = null;
      busy.value = false;
      return;
    }
    if (current === null && previous !== null) {
      endedRun.value = store.source?.last ?? previous;
      rereading.value = true;
      try {
        await store.hydrateKl();
      } finally {
        if (alive) rereading.value = false;
      }
    }
  });

  onMounted(async () => {
    if (store.klView !== null) void healthTurn();
    if (store.source !== null) return;
    try {
      const stored = await platform.store.get<Record<string, unknown>>(CONNECTED_SOURCES_KEY);
      const gmail = isFields(stored) ? stored["gmail"] : undefined;
      if (alive) stamped.value = isFields(gmail) && typeof gmail["connectedAt"] === "string";
    } catch {
      if (alive) stamped.value = false;
    }
  });

  onBeforeUnmount(() => {
    alive = false;
    clearTimeout(waitTimer);
    clearTimeout(pollTimer);
  });

  const settling = computed(() => run.value !== null || rereading.value || busy.value || checking.value);
  return {
    known: computed(() => sourceKnown.value !== null && healthAsked.value),
    settling,
    syncing: computed(() => run.value !== null || rereading.value),
    run,
    progressLine: computed(() => {
      if (run.value !== null) return buildStageLine(run.value, store.source?.lookbackDays ?? 0);
      return checking.value ? "Checking for new mail" : "Finishing the read of your mail";
    }),
    progressPercent: computed(() => (run.value !== null ? buildPercent(run.value) : null)),
    finishedAt: computed(() => syncFinishedAt(store.source?.last)),
    endedLine: computed(() => syncEndedLine(endedRun.value)),
  };
}
