import { useLayoutEffect, type RefObject } from "react";

// Sets a text area's height to fit its text after every change; the
// stylesheet's minimum and maximum heights bound it.
export function useFitHeight(ref: RefObject<HTMLTextAreaElement | null>, value: string): void {
  useLayoutEffect(() => {
    const area = ref.current;
    if (!area) return;
    area.style.height = "auto";
    // The height includes the borders (border-box); the scroll height does not.
    area.style.height = `${area.scrollHeight + area.offsetHeight - area.clientHeight}px`;
  }, [ref, value]);
}
