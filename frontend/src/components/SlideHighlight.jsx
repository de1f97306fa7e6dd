// Sits behind the item of its group that is marked as the current page or as pressed, taking
// that item's size and place after every render and whenever the group resizes. Its transition
// starts only after the first frame, so the first placement does not slide.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

const CURRENT = ':scope > [aria-current="page"], :scope > [aria-pressed="true"], :scope > * > [aria-current="page"]';

export function SlideHighlight() {
  const ref = useRef(null);
  const [ready, setReady] = useState(false);

  const place = () => {
    const element = ref.current;
    const group = element?.parentElement;
    if (!group) return;
    const item = group.querySelector(CURRENT);
    if (!item) {
      element.style.opacity = '0';
      return;
    }
    const groupBox = group.getBoundingClientRect();
    const box = item.getBoundingClientRect();
    element.style.opacity = '1';
    element.style.width = `${box.width}px`;
    element.style.height = `${box.height}px`;
    element.style.transform = `translate(${box.left - groupBox.left - group.clientLeft}px, ${box.top - groupBox.top - group.clientTop}px)`;
  };

  useLayoutEffect(place);

  useEffect(() => {
    const group = ref.current?.parentElement;
    const frame = requestAnimationFrame(() => setReady(true));
    let observer;
    if (group && typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(place);
      observer.observe(group);
    }
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, []);

  return <span ref={ref} className={`slide-highlight${ready ? ' ready' : ''}`} aria-hidden="true" />;
}
