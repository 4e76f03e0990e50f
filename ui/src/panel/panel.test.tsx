import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { serveApi, type ApiRequest } from '../test/fakeApi';
import { clearRequestCache } from '../lib/http';
import { analytics } from '../lib/telemetry';
import { toast } from '../components/Toasts';
import type { ServiceSession } from '../dashboard/session';
import { PostRecordingPanel } from './PostRecordingPanel';
import { topSuggestion, type QueueItem } from './model';
import { REPORT_COUNTDOWN_MS } from './ReportReadyBanner';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  bridge().reset(); clearRequestCache(); localStorage.clear();
  for (const t of toast.all()) toast.close(t.id);
});

const item = (status: QueueItem['status'], extra: Partial<QueueItem['metadata']> = {}): QueueItem =>
  ({ id: 'item-1', status, metadata: { session_id: 's1', ...extra } });

const at = (min: number) => new Date(Date.UTC(2026, 2, 4, 9, min)).toISOString();

describe('the suggestion', () => {
  it('is the event with the largest positive overlap, the first one on a tie', () => {
    const start = Date.parse(at(0));
    const end = Date.parse(at(60));
    const events = [
      { id: 'twenty', start_time: at(-40), end_time: at(20) },
      { id: 'thirty', start_time: at(30), end_time: at(120) },
      { id: 'before', start_time: at(-90), end_time: at(-10) },
    ];
    expect(topSuggestion(events, start, end)?.id).toBe('thirty');
    expect(topSuggestion([events[0], { id: 'twin', start_time: at(40), end_time: at(80) }], start, end)?.id).toBe('twenty');
    expect(topSuggestion([events[2]], start, end)).toBeNull();
  });
});

function Where() { const l = useLocation(); return <p data-testid="where">{l.pathname + l.search}</p>; }

function show(session: Partial<ServiceSession> = {}, api: (r: ApiRequest) => { status?: number; body?: unknown } | undefined = () => undefined) {
  const requests = serveApi(api);
  const reload = vi.fn(async () => {});
  const view = render(
    <MemoryRouter initialEntries={['/dashboard/s1/transcript']}>
      <Routes>
        <Route path="/dashboard/:id/*" element={<PostRecordingPanel sessionId="s1" session={{ id: 's1', ...session }} reload={reload} />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>);
  return { ...view, requests, reload };
}

const heading = () => screen.getByRole('heading', { level: 2 }).textContent;

describe('the post-recording panel', () => {
  it.each([
    ['no queue item', [], 'Creating Report'],
    ['a pending item', [item('Pending')], 'Uploading'],
    ['an uploading item', [item('Uploading')], 'Uploading'],
    ['a completed item', [item('Completed')], 'Creating Report'],
  ])('starts from %s', async (_, queue, title) => {
    const track = vi.spyOn(analytics, 'track');
    bridge().handle('cmd_get_upload_queue', () => [item('Pending', { session_id: 'other' }), ...queue]);
    show();
    await waitFor(() => expect(heading()).toBe(title));
    await waitFor(() => expect(track.mock.calls.filter(([e]) => e === 'desktop_post_recording_popup_shown')).toHaveLength(1));
  });

  it('applies progress at most once per 100 ms, ending at the latest value', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    bridge().handle('cmd_get_upload_queue', () => [item('Uploading')]);
    show();
    await vi.waitFor(() => expect(heading()).toBe('Uploading'));
    const bar = () => Number((screen.getByLabelText('Upload progress') as HTMLProgressElement).value);
    const progress = (n: number, session = 's1') =>
      act(() => bridge().fire('upload-queue-item-progress-updated', { item: item('Uploading', { session_id: session }), uploadProgress: n }));
    progress(10);
    expect(bar()).toBe(10);
    progress(20);
    progress(30);
    progress(99, 'other');
    expect(bar()).toBe(10);
    await act(async () => { vi.advanceTimersByTime(99); });
    expect(bar()).toBe(10);
    await act(async () => { vi.advanceTimersByTime(1); });
    expect(bar()).toBe(30);
  });

  it('moves through processing to complete, and shows the sharing after completion', async () => {
    bridge().handle('cmd_get_upload_queue', () => [item('Uploading')]);
    const { rerender, reload } = show({}, (r) => (r.path === '/sessions/s1/access' ? { body: { access: [{ role: 'owner' }, { role: 'viewer' }] } } : undefined));
    await waitFor(() => expect(heading()).toBe('Uploading'));
    screen.getByText('Uploading recording...');
    act(() => bridge().fire('upload-queue-item-updated', item('Completed')));
    await waitFor(() => expect(heading()).toBe('Creating Report'));
    screen.getByText('Creating your report...');
    rerender(
      <MemoryRouter initialEntries={['/dashboard/s1/transcript']}>
        <Routes><Route path="/dashboard/:id/*" element={
          <PostRecordingPanel sessionId="s1" session={{ id: 's1', processing_status: 'completed' }} reload={reload} />} /></Routes>
      </MemoryRouter>);
    await waitFor(() => expect(heading()).toBe('Report Complete'));
    await screen.findByText('Auto-Shared');
  });

  it('shows a processing error with the support link and no retry', async () => {
    bridge().handle('cmd_get_upload_queue', () => []);
    show({ processing_status: 'errored' });
    fireEvent.click(await screen.findByText('contact support'));
    expect(screen.queryByText('try again')).toBeNull();
    expect(bridge().calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args.url).toMatch(/\/requests\/new$/);
  });

  it('shows an upload error and retries the session\'s item', async () => {
    bridge().handle('cmd_get_upload_queue', () => [item('Uploading')]);
    show();
    await waitFor(() => expect(heading()).toBe('Uploading'));
    act(() => bridge().fire('upload-queue-item-updated', item({ error: { errorType: 'storage' } })));
    fireEvent.click(await screen.findByText('try again'));
    await waitFor(() => expect(bridge().calls.find((c) => c.cmd === 'cmd_retry_failed_upload')?.args).toEqual({ itemId: 'item-1' }));
    await waitFor(() => expect(screen.queryByText('try again')).toBeNull());
  });

  it('asks before deleting until "Don\'t show this again" is ticked', async () => {
    bridge().handle('cmd_get_upload_queue', () => []);
    const first = show();
    fireEvent.click(await screen.findByLabelText('Delete recording'));
    fireEvent.click(screen.getByLabelText("Don't show this again"));
    fireEvent.click(screen.getByText('Cancel'));
    expect(screen.queryByText('Delete Recording?')).toBeNull();
    expect(bridge().calls.some((c) => c.cmd === 'cmd_delete_recording_file_by_session_id')).toBe(false);
    first.unmount();
    const again = show();
    fireEvent.click(await screen.findByLabelText('Delete recording'));
    expect(screen.queryByText('Delete Recording?')).toBeNull();
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/home'));
    expect(again.requests.some((r) => r.method === 'DELETE' && r.path === '/sessions/s1')).toBe(true);
    expect(bridge().calls.find((c) => c.cmd === 'cmd_delete_recording_file_by_session_id')?.args).toEqual({ sessionId: 's1' });
    expect(toast.all().map((t) => t.text)).toContain('Recording deleted successfully!');
  });

  it('keeps the panel when the delete fails', async () => {
    bridge().handle('cmd_get_upload_queue', () => []);
    show({}, (r) => (r.method === 'DELETE' ? { status: 500 } : undefined));
    fireEvent.click(await screen.findByLabelText('Delete recording'));
    fireEvent.click(screen.getByText('Delete Recording'));
    await waitFor(() => expect(toast.all().map((t) => t.text)).toContain('Failed to delete recording. Please try again.'));
    expect(screen.getByLabelText('Post-recording panel')).toBeTruthy();
    expect(bridge().calls.some((c) => c.cmd === 'cmd_delete_recording_file_by_session_id')).toBe(false);
  });

  it('links the suggested event with the title and auto-share choice', async () => {
    const now = Date.now();
    bridge().handle('cmd_get_upload_queue', () => []);
    const event = { id: 'g-7', title: 'Roadmap <b>', start_time: new Date(now - 3_600_000).toISOString(),
                    end_time: new Date(now + 60_000).toISOString(), attendees: ['a', 'b'] };
    const { requests, reload } = show({ start_time: new Date(now - 1_800_000).toISOString() },
                                      (r) => (r.path === '/user-event-groups' ? { body: [event] } : undefined));
    await screen.findByText('Roadmap <b>');
    fireEvent.click(screen.getByText('Review Suggestion'));
    const title = screen.getByDisplayValue('Roadmap <b>');
    fireEvent.change(title, { target: { value: ' ' } });
    expect((screen.getByText('Link to Event', { selector: 'button' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(title, { target: { value: 'Roadmap review' } });
    fireEvent.click(screen.getAllByRole('switch').at(-1)!);
    fireEvent.click(screen.getByText('Link to Event', { selector: 'button' }));
    await waitFor(() => expect(reload).toHaveBeenCalled());
    expect(requests.filter((r) => r.method === 'PATCH').map((r) => [r.path, r.body])).toEqual([
      ['/sessions/s1/user_event_group/g-7', { auto_share: false }],
      ['/sessions/s1', { title: 'Roadmap review' }],
    ]);
  });
});

describe('the report-ready banner', () => {
  it('counts down only while main has focus, then opens the report', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    bridge().handle('cmd_get_upload_queue', () => []);
    bridge().handle('plugin:window|is_focused', () => false);
    show({ processing_status: 'completed' });
    await vi.waitFor(() => expect(heading()).toBe('Report Complete'));
    // The banner listens for focus changes before it asks for the focus.
    await vi.waitFor(() => expect(bridge().calls.some((c) => c.cmd === 'plugin:window|is_focused')).toBe(true));
    await act(async () => { await Promise.resolve(); });
    expect(screen.queryByText(/Your report is complete!/)).toBeNull();
    act(() => bridge().fire('window-focus-changed', { focused: true }));
    screen.getByText(/Your report is complete!/);
    await act(async () => { vi.advanceTimersByTime(6_000); });
    act(() => bridge().fire('window-focus-changed', { focused: false }));
    await act(async () => { vi.advanceTimersByTime(60_000); });
    expect(screen.queryByTestId('where')).toBeNull();
    act(() => bridge().fire('window-focus-changed', { focused: true }));
    await act(async () => { vi.advanceTimersByTime(REPORT_COUNTDOWN_MS - 6_000 - 1); });
    expect(screen.queryByTestId('where')).toBeNull();
    await act(async () => { vi.advanceTimersByTime(1); });
    expect(screen.getByTestId('where').textContent).toBe('/report/s1?report_show_redirected_banner=true');
  });

  it('"Stay on Transcript" stops the countdown; "Refresh Report" opens the report unredirected', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    bridge().handle('cmd_get_upload_queue', () => []);
    bridge().handle('plugin:window|is_focused', () => true);
    show({ report_content: true });
    fireEvent.click(await vi.waitFor(() => screen.getByText('Stay on Transcript')));
    await act(async () => { vi.advanceTimersByTime(REPORT_COUNTDOWN_MS * 2); });
    expect(screen.queryByTestId('where')).toBeNull();
    fireEvent.click(screen.getByText('Refresh Report'));
    expect(screen.getByTestId('where').textContent).toBe('/report/s1?report_show_redirected_banner=false');
  });
});
