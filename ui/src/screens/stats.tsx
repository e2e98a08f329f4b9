import { ScreenHeading } from './placeholder';

export function StatsScreen() {
  return (
    <div class="screen" data-screen="stats">
      <ScreenHeading title="traffic" />
    </div>
  );
}
